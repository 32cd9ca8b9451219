// Exceptions and text-to-number conversions of the application's run-time library.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace brannoc {

// Base of every exception the program shows in its exception display.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A text that does not denote a number of the asked-for kind.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// The system refused a resource, such as a new timer.
class EOutOfResources : public Exception {
 public:
  using Exception::Exception;
};

// The silent exception: the exception display shows nothing for it.
class EAbort : public Exception {
 public:
  using Exception::Exception;
};

// Converts a text to a signed 32-bit integer. Leading spaces (0x20 only) are skipped; then either
// an optional sign and decimal digits, or one of the prefixes "$", "x", "X", "0x", "0X" and up to
// 32 significant bits of hexadecimal digits (top bit set gives a negative value). Nothing may
// follow the digits. Throws EConvertError "'<text>' is not a valid integer value".
std::int32_t StrToInt(const std::string& text);

// A message as the exception display shows it: "." appended when the text is not empty and its
// last character begins with a byte above 0x2E (the code of "."). The window's error box and the
// command line's refusals both use it.
std::string WithFullStop(const std::string& message);

}  // namespace brannoc
