// Keeps tests away from the machine's real serial ports.
#pragma once

#include <cstdlib>
#include <string>

namespace brannoc::test {

inline constexpr const char* kUnmappedDevice = "/nonexistent/brannoc-unmapped";

// Sets the variable `name` to `value` in this process's environment.
inline void SetVariable(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

// Sets BRANNOC_COM1 to BRANNOC_COM9 to kUnmappedDevice, so that no tick ever falls back to the
// machine's real /dev/ttyS* (ttyS0 can be the console).
inline void UnmapAllPorts() {
  for (char port = '1'; port <= '9'; ++port)
    SetVariable(std::string("BRANNOC_COM") + port, kUnmappedDevice);
}

}  // namespace brannoc::test
