#include <cstdlib>

#include "platform/serial/port_names.h"

namespace brannoc::serial {

const char* ProcessEnvironment(const char* name) {
  // The program reads its environment and never changes it, so no thread alters it under another.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  return std::getenv(name);
}

}  // namespace brannoc::serial
