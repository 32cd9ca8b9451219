// The Linux serial backend built for a lock folder of the caller's choosing.
#pragma once

#include <memory>
#include <string>

#include "platform/serial/serial_api.h"

namespace brannoc::serial {

// A backend like MakeSystemSerialApi()'s that keeps device lock files in `lockFolder` instead of
// the system's. For tests of what a line meets with another lock folder.
std::unique_ptr<SerialApi> MakePosixSerialApi(std::string lockFolder);

}  // namespace brannoc::serial
