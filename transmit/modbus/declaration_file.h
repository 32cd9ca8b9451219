// Reads a Modbus line's declaration from TOML. docs/modbus.md describes the language in full:
//
//   protocol = "modbus-rtu"
//   silence_floor_ms = 20            # optional: the least silence that resynchronises
//
//   [[slave]]
//   id = 7                           # 1 to 247, once per file
//   shared = false                   # optional: one block for all four tables
//   delay_ms = "15..40"              # optional: fixed (20) or a seeded range; delay_seed = N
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
//   [[slave.fault]]
//   kind = "no-reply"                # no-reply, late (late_ms = N), bad-crc, wrong-id,
//   every = 10                       #   exception (code = 4 or 6); every = N or probability =
//                                    #   0.05 with seed = N
//
// ParseDeclaration takes any text and opens nothing (the entry point for fuzzing); LoadDeclaration
// reads a file first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "transmit/modbus/declaration.h"

namespace brannoc::modbus {

// Why a declaration was refused: the line it points at (from 1; 0 when the file could not be
// read) and the reason, with what to write instead where there is one.
struct DeclarationError {
  std::uint32_t line = 0;
  std::string message;
};

// "path:line: message", or "path: message" without a line.
std::string DescribeDeclarationError(const std::string& path, const DeclarationError& error);

// Whether `text` is meant as a Modbus declaration: a TOML document with a top-level `protocol` key
// (ParseDeclaration then says whether it is a good one), as opposed to an answering line's text
// rules. False for text that is no TOML.
bool DeclaresProtocol(std::string_view text);

// The declaration in `text`, or the first thing refused.
std::variant<LineDeclaration, DeclarationError> ParseDeclaration(std::string_view text);

// Reads the file at `path` (ReadTextFile: a regular file within kLargestTextFile) and parses it.
std::variant<LineDeclaration, DeclarationError> LoadDeclaration(const std::string& path);

}  // namespace brannoc::modbus
