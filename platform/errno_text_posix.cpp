#include <string.h>

#include "platform/errno_text.h"

namespace brannoc {
namespace {

// strerror_r comes in two shapes: the XSI one fills the buffer and returns a status, the GNU one
// returns the text (in the buffer or a constant).
[[maybe_unused]] const char* TextOf(int status, const char* buffer) {
  return status == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* TextOf(const char* text, const char*) {
  return text;
}

}  // namespace

std::string ErrnoText(int error) {
  char buffer[256] = {};
  const char* text = TextOf(::strerror_r(error, buffer, sizeof buffer), buffer);
  return text && *text ? std::string(text) : "error " + std::to_string(error);
}

}  // namespace brannoc
