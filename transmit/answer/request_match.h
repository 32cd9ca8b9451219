// Recognising a request: exact bytes, a regular expression, an SCPI-style pattern or anything, with
// what the request captured; and checking a checksum the request carries. The regular expression
// engine (Boost.Regex, header-only) stays inside request_match.cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "transmit/template/crc.h"
#include "transmit/template/message_template.h"

namespace brannoc::answer {

// The request's bytes are exactly these.
struct ExactPattern {
  std::string bytes;
};

// The whole request matches this Perl-syntax regular expression. Groups capture: numbered from 1,
// and named with (?<name>...).
struct RegexPattern {
  std::string text;
};

// An SCPI-style header and parameters, matched without regard to case: a mnemonic written as
// MEASure matches its short form MEAS and its long form MEASURE (in any case) and nothing between;
// [SOURce:] is optional; <name> captures a number or a word, <name:number> a number only,
// <name:word> a word only; a space stands for one or more spaces or tabs; a comma may have spaces
// around it. A leading ':' in the request is allowed, and spaces at either end are ignored.
struct ScpiPattern {
  std::string text;
};

// Every request.
struct AnyPattern {};

using Pattern = std::variant<ExactPattern, RegexPattern, ScpiPattern, AnyPattern>;

// What matching a request found.
struct PatternMatch {
  bool matched = false;
  // "0" is the whole request; "1", "2", ... the numbered groups; named groups by name. Groups that
  // took no part in the match are empty.
  tpl::ValueTable captures;
  // The regular expression engine gave up on this request (the work it needed passed its bound);
  // taken as no match.
  bool tooComplex = false;
};

// A compiled pattern. Immutable: copies share the compiled form and Match is safe from several
// threads at once.
class RequestPattern {
 public:
  // Compiles `pattern`; a message saying what is wrong when it cannot be.
  static std::variant<RequestPattern, std::string> Compile(const Pattern& pattern);

  // Whether the request matches, and what it captured. Never throws; work is bounded (see
  // PatternMatch::tooComplex).
  PatternMatch Match(std::string_view request) const;

  // The capture names a match can hold ("0", the group numbers, the group names).
  std::vector<std::string> CaptureNames() const;

  // The pattern as written.
  const Pattern& Source() const;

 private:
  struct Compiled;
  explicit RequestPattern(std::shared_ptr<const Compiled> compiled)
      : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

// The checksum a request carries at its end.
struct ChecksumRule {
  // Nmea: "$...*hh" (or "!...*hh"): the XOR of the bytes between the leading '$' or '!' and the
  // last '*', as two hex digits of either case after the '*'. Trailer: the checksum `kind` of the
  // bytes from `skip` to the trailer, as the request's last bytes: hex (either case) unless `raw`,
  // most significant byte first unless `littleEndian`.
  enum class Form { Nmea, Trailer };
  Form form = Form::Nmea;
  tpl::ChecksumKind kind = tpl::ChecksumKind::Xor8;
  bool raw = false;
  bool littleEndian = false;
  std::size_t skip = 0;
};

// Reads a checksum rule: "nmea", or a template checksum name with the options raw and le
// ("crc16-modbus raw le", "crc16-modbus:raw,le"). A message when the text is not one.
std::variant<ChecksumRule, std::string> ParseChecksumRule(std::string_view text);

// Whether the request carries a right checksum (false also when it has no room for one).
bool ChecksumRight(const ChecksumRule& rule, std::string_view request);

}  // namespace brannoc::answer
