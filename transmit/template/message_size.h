// The sizes of a message: what a sender's buffer holds, what a file gives of its head and what a
// template may fill; and the longest message a line carries whole.
#pragma once

#include <cstddef>

namespace brannoc {

// The most bytes a message a sender builds can have (its buffer, a file's head, a template's
// fill): the window's own limit.
inline constexpr std::size_t MaxMessageSize = 1023;

// The most bytes of one message a line carries whole: the monitor ends a message that reaches it
// (marked cut), so a capture holds messages of up to this many bytes, and a replay sends each of
// them whole.
inline constexpr std::size_t MaxLineMessage = 65536;

}  // namespace brannoc
