#include "platform/file_head.h"

namespace brannoc {

std::string UnopenableFileName(const std::string& path) {
  if (path.empty()) return "no file chosen";
  // The search covers the string's full length, where c_str() readers would stop at the NUL.
  if (path.find('\0') != std::string::npos) return "the file name holds a NUL byte";
  return {};
}

}  // namespace brannoc
