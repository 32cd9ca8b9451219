// The Windows serial backend against the real kernel32, on ordinary files: handles, results and
// counts must come back through our types unchanged. The serial line itself is checked on a
// pseudo-terminal by serial_under_wine.py.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/serial/serial_api.h"
#include "tests/support/system_serial.h"
#include "tests/support/unique_dir.h"
#include "transmit/messages.h"
#include "transmit/port_output.h"

namespace brannoc {
namespace {

using namespace serial;

// Each test works on an empty file of its own that plays the port, in a directory removed
// afterwards.
class Win32SerialOnFiles : public ::testing::Test {
 protected:
  SerialApi& api_ = test::SystemSerial();
  std::filesystem::path dir_ = test::MakeUniqueDir("brannoc-win32");
  std::string file_ = (dir_ / "port").string();

  void SetUp() override {
    std::filesystem::create_directories(dir_);
    // Open uses OPEN_EXISTING, which creates nothing, so the file has to be there beforehand.
    std::ofstream(file_, std::ios::binary) << "";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Share mode 0 makes any second open fail while the first handle lives. The tests use this both
  // to provoke a busy port and to find out whether a handle was released.
  OpenResult Open(const std::string& name) {
    return api_.CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            0, 0);
  }
  HANDLE OpenExclusively(const std::string& name) { return Open(name).handle; }
  // Call this only once the exclusive handle is closed: until then the stream cannot open the
  // file, and the result is empty whatever was written.
  std::string Contents() {
    std::ifstream in(file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(Win32SerialOnFiles, FailedOpenGivesOurInvalidHandle) {
  EXPECT_EQ(OpenExclusively((dir_ / "missing").string()), INVALID_HANDLE_VALUE);
}

// The open's failure comes with it, in the program's kinds and the system's words.
TEST_F(Win32SerialOnFiles, FailedOpenSaysWhyInItsResult) {
  const OpenResult missing = Open((dir_ / "missing").string());
  ASSERT_FALSE(missing.Opened());
  EXPECT_EQ(missing.result.Failure().kind, FailureKind::NotFound);
  EXPECT_EQ(missing.result.Failure().code, ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(missing.result.Failure().text.empty());
  // Windows ends its own message texts with a line break; the result must carry the text without
  // it.
  EXPECT_NE(missing.result.Failure().text.back(), '\n');

  // The first handle stays open so that the second open meets a sharing conflict, reported as Busy
  // rather than NotFound.
  const HANDLE held = OpenExclusively(file_);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const OpenResult second = Open(file_);
  ASSERT_FALSE(second.Opened());
  EXPECT_EQ(second.result.Failure().kind, FailureKind::Busy) << second.result.Failure().code;
  static_cast<void>(api_.CloseHandle(held));
}

TEST_F(Win32SerialOnFiles, HandleCarriesWritesAndCountsUntilClosed) {
  const HANDLE handle = OpenExclusively(file_);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenExclusively(file_), INVALID_HANDLE_VALUE) << "share mode 0 must hold the file";

  // A value no call here would report, so a count left untouched shows up, also for the empty
  // write below.
  DWORD written = 12345;
  // Six bytes: a, CR, LF, b, NUL, c. The NUL shows that the length argument decides where the data
  // ends, and the CR LF that line ends pass through untranslated.
  EXPECT_TRUE(api_.WriteFile(handle, "a\r\nb\0c", 6, &written, nullptr).Succeeded());
  EXPECT_EQ(written, 6u);
  written = 12345;
  EXPECT_TRUE(api_.WriteFile(handle, "", 0, &written, nullptr).Succeeded());
  EXPECT_EQ(written, 0u);

  EXPECT_TRUE(api_.CloseHandle(handle).Succeeded());
  EXPECT_FALSE(api_.CloseHandle(handle).Succeeded()) << "a closed handle is refused";
  EXPECT_EQ(Contents(), std::string("a\r\nb\0c", 6));
}

TEST_F(Win32SerialOnFiles, CommCallsRefuseAFile) {
  const HANDLE handle = OpenExclusively(file_);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  DCB dcb{};
  EXPECT_FALSE(api_.GetCommState(handle, &dcb).Succeeded());
  EXPECT_FALSE(api_.SetCommState(handle, &dcb).Succeeded());
  // Windows does not delete a file held without delete sharing, so the handle is closed before
  // TearDown removes the directory.
  static_cast<void>(api_.CloseHandle(handle));
}

// A name that opens no serial port: nothing is written, and the port is let go again.
TEST_F(Win32SerialOnFiles, WriteToPortOnAFileWritesNothingAndCloses) {
  // The file opens like a port, but reading its line settings fails, so the sequence ends at
  // GetCommState, before any byte is written.
  const PortWrite result =
      WriteToPort(LineSettings{.portName = file_, .baudRate = 9600, .frame = {}},
                  SampleMessageBytes(SampleMessages()[Dravel]), api_);
  EXPECT_EQ(result.failedCall, SerialCall::GetCommState);
  EXPECT_NE(result.error.code, 0u);
  EXPECT_FALSE(result.error.text.empty());
  EXPECT_EQ(Contents(), "");
  // This exclusive open can succeed only if WriteToPort closed its own handle after the failure.
  const HANDLE again = OpenExclusively(file_);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  static_cast<void>(api_.CloseHandle(again));
}

}  // namespace
}  // namespace brannoc
