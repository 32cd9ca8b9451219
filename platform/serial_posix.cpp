// Placeholder until the termios backend lands: every open fails.
#include "platform/serial_api.h"

namespace brannoc::serial {
namespace {
class NoSerial : public SerialApi {
 public:
  HANDLE CreateFileA(const char*, DWORD, DWORD, void*, DWORD, DWORD, HANDLE) override {
    return INVALID_HANDLE_VALUE;
  }
  BOOL GetCommState(HANDLE, DCB*) override { return 0; }
  BOOL SetCommState(HANDLE, DCB*) override { return 0; }
  BOOL SetCommTimeouts(HANDLE, COMMTIMEOUTS*) override { return 0; }
  BOOL SetupComm(HANDLE, DWORD, DWORD) override { return 0; }
  BOOL WriteFile(HANDLE, const void*, DWORD, DWORD*, void*) override { return 0; }
  BOOL CloseHandle(HANDLE) override { return 0; }
};
}  // namespace
SerialApi& SystemSerialApi() {
  static NoSerial api;
  return api;
}
}  // namespace brannoc::serial
