// Reading a reply's delay and faults from an answer file's TOML, alike for text rules and Modbus
// declarations: `delay = "2ms..8ms"` (or "5ms", or a number of milliseconds) with `seed = N`
// beside it, and `fault = "no-reply/every=10"`. Refused through toml_file::Refuse, at the value.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "transmit/template/reply_fault.h"

namespace brannoc::tpl {

// The delay written at `value` (the key `delay`), drawn from `seed`.
ReplyDelay DelayOf(const toml::node& value, std::uint64_t seed);

// The seed under `seed` in `table`, which draws its delay: `fallback` when there is none, refused
// when the table has no delay to draw.
std::uint64_t DelaySeedOf(const toml::table& table, std::uint64_t fallback);

// The fault written at `value` (the key `fault`): refused when it is not a fault text, or when its
// kind is not among `kinds`: "fault: wrong-id WHY; write no-reply, late, checksum or truncate".
ReplyFault FaultOf(const toml::node& value, std::span<const ReplyFault::Kind> kinds,
                   std::string_view why);

}  // namespace brannoc::tpl
