// The system's serial backend for a test, as the program's entry makes it.
#pragma once

#include <memory>

#include "platform/serial/serial_api.h"

namespace brannoc::test {

// One backend for the whole test binary, made on first use; tests that need a fresh one (another
// lock folder) make their own.
inline serial::SerialApi& SystemSerial() {
  static const std::unique_ptr<serial::SerialApi> api = serial::MakeSystemSerialApi();
  return *api;
}

}  // namespace brannoc::test
