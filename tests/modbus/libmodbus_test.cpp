// A C master with the usual 500 ms time-outs, libmodbus (Debian), polls two slaves on one line
// over a pseudo-terminal, as a long-running control program would.
#include <modbus.h>

#include "tests/modbus/served_pty.h"

namespace brannoc::modbus {
namespace {

TEST(Libmodbus, PollsTwoSlavesAThousandTimesWithoutATimeOut) {
  test::ServedPty served(test::kTwoSlaves);
  modbus_t* master = modbus_new_rtu(served.Path().c_str(), 19200, 'N', 8, 1);
  ASSERT_NE(master, nullptr);
  modbus_set_response_timeout(master, 0, 500'000);
  ASSERT_EQ(modbus_connect(master), 0) << modbus_strerror(errno);
  int failures = 0;
  for (int round = 0; round < 1000; ++round) {
    std::uint16_t limit = 0;
    std::uint16_t seven[3] = {};
    modbus_set_slave(master, 1);
    if (modbus_read_registers(master, 100, 1, &limit) != 1 || limit != 3000) ++failures;
    modbus_set_slave(master, 2);
    if (modbus_read_registers(master, 0, 3, seven) != 3 || seven[0] != 7 || seven[2] != 7)
      ++failures;
  }
  EXPECT_EQ(failures, 0);
  modbus_close(master);
  modbus_free(master);
}

}  // namespace
}  // namespace brannoc::modbus
