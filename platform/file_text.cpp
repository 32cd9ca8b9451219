/*
 * Words the size limit for a refusal, in mebibytes only where that is exact.
 */
#include "platform/file_text.h"

namespace brannoc {

std::string LargerThanMessage(std::size_t limit) {
  // Shifting down and back up tests for a whole number: 1048576 gives 1 and matches, 1500000 also
  // gives 1 but comes back as 1048576, so only bytes are shown.
  const std::size_t mebibytes = limit >> 20;
  const std::string inWords =
      mebibytes > 0 && mebibytes << 20 == limit
          ? std::to_string(mebibytes) + " MiB (" + std::to_string(limit) + " bytes)"
          : std::to_string(limit) + " bytes";
  return "larger than " + inWords + ", the most read from one file";
}

}  // namespace brannoc
