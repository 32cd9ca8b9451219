// Message templates: a text of literal bytes and fields that is filled afresh at every tick, and
// checked against the messages a monitor receives. docs/templates.md is the full reference.
//
// Literal text: any byte stands for itself, except
//   \r \n \t \0 \\ and \xHH (two hex digits)   the byte they name;
//   {{ and }}                                  a literal brace;
//   a raw line break (CR or LF)                nothing: write \r and \n for line-end bytes, and
//                                              break long templates over lines freely.
// Fields, {name} or {name:options}, on one line:
//   {counter:OPTS}   start + (tick - 1) * step, modulo wrap when given. Options start=N (1),
//                    step=N (1), wrap=N, and a print form [+][0]W: width W, padded with zeros
//                    when W is written with a leading 0 (as in 04), with spaces otherwise, '+'
//                    before values of 0 and above when it starts with '+'.
//   {ramp:A..B OPTS} A, A+S, A+2S, ... up to B (down when A > B), then A again: one value per
//                    tick from tick 1. Options step=S (1) and the print form. Decimal places: the
//                    most of any of A, B and S as written.
//   {random:A..B OPTS} uniform over A..B in steps of the last decimal place written. Options
//                    seed=N (default: the field's order among the random fields, 1, 2, ...) and
//                    the print form. The value depends only on the seed and the tick number
//                    (SplitMix64 with exact integer arithmetic), so any run repeats byte for byte.
//   {time:FORMAT} {date:FORMAT}   local time; {utctime:FORMAT} {utcdate:FORMAT} UTC. FORMAT has
//                    %Y %y %m %d %e %H %I %M %S %j %b %a %p %z %s %F %T %% and %3N for
//                    milliseconds (%1N to %9N: that many digits of the fraction, cut not rounded;
//                    %N is %9N). Without FORMAT: time is %H:%M:%S and date is %Y-%m-%d.
//   {begin} {end}    mark the bytes a checksum covers; a checksum field covers the last range
//                    closed before it and may not stand inside an open range.
//   {crc16-arc} {crc16-modbus} {crc16-ccitt} {crc16-xmodem} {crc32} {xor8} {sum8}
//                    the checksum, as upper-case hex by default; options lower (lower-case hex),
//                    raw (the bytes themselves), le (least significant byte first; default most
//                    significant first). crc16-ccitt is poly 0x1021, init 0xFFFF, no reflection.
//   {capture:NAME} {state:NAME}   a value given to the fill (FillValues): what a request captured
//                    (NAME a group's name or number; 0 is the whole request) and a line's state
//                    value, printed as they are; nothing when the fill has no such value.
// Options are separated by commas or spaces; key=value may also be written "key value".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "transmit/template/fault.h"
#include "transmit/template/message_size.h"

namespace brannoc::tpl {

namespace detail {
struct Compiled;
}

// Why a template was refused. Line and column are 1-based (columns count bytes) and point at the
// offending text; both are 0 when the template file could not be read at all.
struct TemplateError {
  std::size_t line = 0;
  std::size_t column = 0;
  std::string message;
};

// "line:column: message", or the message alone when there is no position.
std::string FormatError(const TemplateError& error);

// What a fill needs to know about its tick.
struct FillContext {
  // The tick's number, counted from 1 (0 is taken as 1).
  std::uint64_t tick = 1;
  // The time the time and date fields print.
  std::chrono::system_clock::time_point now;
  // Local time minus UTC, for the local time and date fields; when empty it is asked from the
  // system for `now` (LocalUtcOffset).
  std::optional<std::chrono::seconds> localOffset;
};

// Named texts a fill can print: a request's captures or a line's state.
using ValueTable = std::map<std::string, std::string, std::less<>>;

// The values a fill's {capture:NAME} and {state:NAME} fields print. A field whose table is absent
// or lacks its name prints nothing.
struct FillValues {
  const ValueTable* captures = nullptr;
  const ValueTable* state = nullptr;
};

// A value field of a template, as written.
struct ValueField {
  enum class Source { Capture, State };
  Source source = Source::Capture;
  std::string name;

  bool operator==(const ValueField&) const = default;
};

// A filled message.
struct Filled {
  std::string bytes;
  // The message came out longer than a message can hold and was cut to MaxMessageSize bytes.
  bool cut = false;
  // The fault passed to Fill was applied to this message.
  bool faulted = false;
};

enum class MatchStatus { Good, BadShape, BadChecksum };

struct MatchResult {
  MatchStatus status = MatchStatus::Good;
  // BadShape: how many leading bytes fit the template's shape. BadChecksum: where the first
  // wrong checksum starts. Good: the message's size.
  std::size_t offset = 0;
};

// A parsed template. Immutable: copies share the parsed form, and every call is const and safe
// from several threads at once.
class MessageTemplate {
 public:
  // The message for `context`. A message longer than MaxMessageSize bytes is cut to that size
  // (Filled::cut). When `fault` selects the tick, every checksum is sent with its bits inverted
  // (still well-formed, never right), or the last Fault::bytes bytes are dropped after any cut.
  // Value fields print from `values`.
  Filled Fill(const FillContext& context, const Fault& fault = {},
              const FillValues& values = {}) const;

  // The value fields the template has, in the order written (repeats included).
  std::vector<ValueField> ValueFields() const;

  // The bytes of a template without fields (escapes decoded); nullopt when it has any field.
  std::optional<std::string> Literal() const;

  // The size of every filled message when no field can vary in length; nullopt otherwise.
  std::optional<std::size_t> FixedSize() const;

  // The fewest bytes a filled message can have (never above MaxMessageSize).
  std::size_t MinSize() const;

  // Checks a received message: literals in place, each field of a form it could print (digits in
  // its width and range for numbers, valid times, hex for checksums), then each checksum
  // recomputed over its range.
  MatchResult Match(std::string_view message) const;

  // The text the template was parsed from: two templates of the same text make the same messages.
  const std::string& Source() const;

  // Whether both were parsed from the same text.
  bool operator==(const MessageTemplate& other) const { return Source() == other.Source(); }

 private:
  friend std::variant<MessageTemplate, TemplateError> ParseTemplate(std::string_view text);
  explicit MessageTemplate(std::shared_ptr<const detail::Compiled> compiled)
      : compiled_(std::move(compiled)) {}

  std::shared_ptr<const detail::Compiled> compiled_;
};

// Parses a template text. Refuses text that does not parse, and a template whose shortest message
// is longer than MaxMessageSize bytes, with the place that was refused.
std::variant<MessageTemplate, TemplateError> ParseTemplate(std::string_view text);

// Reads the file at `path` as bytes (ReadTextFile: a regular file of at most kLargestTextFile
// bytes) and parses it. A file that cannot be read gives "cannot read the template file <path>:
// <why>" without a position.
std::variant<MessageTemplate, TemplateError> LoadTemplateFile(const std::string& path);

// Local time minus UTC at `when`, from the C library's time zone rules; zero when it has none.
std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point when);

}  // namespace brannoc::tpl
