// Reads a Modbus line's declaration from TOML. docs/modbus.md describes the language in full:
//
//   protocol = "modbus-rtu"
//   silence_floor_ms = 20            # optional: the least silence that resynchronises
//
//   [[slave]]
//   id = 7                           # 1 to 247, once per file
//   shared = false                   # optional: one block for all four tables
//   delay = "15ms..40ms"             # optional: fixed ("20ms") or a range drawn from seed = N
//   fault = "no-reply/every=10"      # optional, or a list: no-reply, late=300ms, checksum,
//                                    #   truncate=K, wrong-id, exception=4 or =6; /every=N or
//                                    #   /chance=0.05 with /seed=N (tpl/reply_fault.h)
//
//   [[slave.holding]]                # also coils, discrete, input
//   name = "voltage"                 # optional
//   address = 0
//   type = "f32"                     # bit, u16 (default for registers), i16, u32, i32, f32, u64,
//   words = "low-first"              #   i64, f64; words "high-first" (default) or "low-first"
//   source = "ramp:228.0..232.0 step=0.5"   # or value = 230.0 (fixed, the default 0)
//   count = 1                        # optional: that many values one after the other
//   writable = true                  # optional, with min = and max = (coils, holding only)
//
// ParseDeclaration takes any text and opens nothing (the entry point for fuzzing); LoadDeclaration
// reads a file first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/file_refusal.h"
#include "transmit/modbus/declaration.h"

namespace brannoc::modbus {

// The declaration in `text`, or the first thing refused, at its line.
std::variant<LineDeclaration, FileError> ParseDeclaration(std::string_view text);

// Reads the file at `path` (ReadTextFile: a regular file within kLargestTextFile) and parses it;
// line 0 when it could not be read.
std::variant<LineDeclaration, FileError> LoadDeclaration(const std::string& path);

}  // namespace brannoc::modbus
