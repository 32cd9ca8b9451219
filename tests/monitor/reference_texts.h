// Two of Brannoc's sample messages, written out here as the far end sees them, for naming and
// display tests.
#pragma once

#include <string>
#include <vector>

#include "cli/monitor/namer.h"

namespace brannoc::test {

inline const std::string kDravel =
    "\n +0621 +0621**0000**0000**0000 +0000 +0125 +0086**0000**0000**0000**0000**0000**0000"
    "**0000**0000**0000**0000**0000\r";
inline const std::string kZobrin =
    "\r\n0,,,-1.0,,0,270,-0.4,7,1102,19,100,600,1429,,19458,,,11,31,41,0,270,270,-1.4,,,,,42,4045,";

inline std::vector<monitor::NamedMessage> References() {
  return {{"Dravel", kDravel}, {"Zobrin", kZobrin}};
}

}  // namespace brannoc::test
