#include <string.h>

#include "platform/errno_text.h"

namespace brannoc {

std::string ErrnoText(int error) {
  char buffer[256] = {};
  if (::strerror_s(buffer, sizeof buffer, error) != 0 || buffer[0] == '\0')
    return "error " + std::to_string(error);
  return buffer;
}

}  // namespace brannoc
