// The Windows serial backend against the real kernel32, on ordinary files: handles, results and
// counts must come back through our types unchanged. The serial line itself is checked on a
// pseudo-terminal by serial_under_wine.py.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/serial/serial_api.h"
#include "tests/support/unique_dir.h"
#include "transmit/messages.h"
#include "transmit/port_output.h"

namespace brannoc {
namespace {

using namespace serial;

class Win32SerialOnFiles : public ::testing::Test {
 protected:
  SerialApi& api_ = SystemSerialApi();
  std::filesystem::path dir_ = test::MakeUniqueDir("brannoc-win32");
  std::string file_ = (dir_ / "port").string();

  void SetUp() override {
    std::filesystem::create_directories(dir_);
    std::ofstream(file_, std::ios::binary) << "";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  HANDLE OpenExclusively(const std::string& name) {
    return api_.CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            0, 0);
  }
  std::string Contents() {
    std::ifstream in(file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(Win32SerialOnFiles, FailedOpenGivesOurInvalidHandle) {
  EXPECT_EQ(OpenExclusively((dir_ / "missing").string()), INVALID_HANDLE_VALUE);
}

TEST_F(Win32SerialOnFiles, HandleCarriesWritesAndCountsUntilClosed) {
  const HANDLE handle = OpenExclusively(file_);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenExclusively(file_), INVALID_HANDLE_VALUE) << "share mode 0 must hold the file";

  DWORD written = 12345;
  EXPECT_NE(api_.WriteFile(handle, "a\r\nb\0c", 6, &written, nullptr), 0);
  EXPECT_EQ(written, 6u);
  written = 12345;
  EXPECT_NE(api_.WriteFile(handle, "", 0, &written, nullptr), 0);
  EXPECT_EQ(written, 0u);

  EXPECT_NE(api_.CloseHandle(handle), 0);
  EXPECT_EQ(api_.CloseHandle(handle), 0) << "a closed handle is refused";
  EXPECT_EQ(Contents(), std::string("a\r\nb\0c", 6));
}

TEST_F(Win32SerialOnFiles, CommCallsRefuseAFile) {
  const HANDLE handle = OpenExclusively(file_);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  DCB dcb{};
  EXPECT_EQ(api_.GetCommState(handle, &dcb), 0);
  EXPECT_EQ(api_.SetCommState(handle, &dcb), 0);
  api_.CloseHandle(handle);
}

// A name that opens no serial port: nothing is written, and the port is let go again.
TEST_F(Win32SerialOnFiles, WriteToPortOnAFileWritesNothingAndCloses) {
  const PortWrite result =
      WriteToPort(LineSettings{.portName = file_, .baudRate = 9600, .frame = {}},
                  SampleMessageBytes(SampleMessages()[Dravel]), api_);
  EXPECT_EQ(result.failedCall, SerialCall::GetCommState);
  EXPECT_NE(result.error.code, 0u);
  EXPECT_FALSE(result.error.text.empty());
  EXPECT_EQ(Contents(), "");
  const HANDLE again = OpenExclusively(file_);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  api_.CloseHandle(again);
}

}  // namespace
}  // namespace brannoc
