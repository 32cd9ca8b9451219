// The system's words for an errno value, safe to ask from any thread.
#pragma once

#include <string>

namespace brannoc {

// The system's description of `error` (an errno value): "Permission denied". Unlike strerror it
// shares no buffer, so lines on their own threads may ask at once.
std::string ErrnoText(int error);

}  // namespace brannoc
