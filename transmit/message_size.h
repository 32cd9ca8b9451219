// The size of a message: what a sender's buffer holds, what a file gives of its head and what a
// template may fill.
#pragma once

#include <cstddef>

namespace brannoc {

// The most bytes a message can have.
inline constexpr std::size_t MaxMessageSize = 1023;

}  // namespace brannoc
