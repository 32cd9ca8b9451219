#include "transmit/template/fault.h"

#include <charconv>
#include <limits>
#include <optional>

namespace brannoc::tpl {

namespace {

// A whole decimal number of at least 1, or nullopt.
std::optional<std::uint64_t> PositiveNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || value == 0)
    return std::nullopt;
  return value;
}

constexpr char kForms[] = "write checksum/every=N or truncate=K/every=N";

}  // namespace

std::variant<Fault, std::string> ParseFault(std::string_view text) {
  if (text.empty() || text == "none") return Fault{};
  const auto slash = text.find('/');
  if (slash == std::string_view::npos)
    return "fault \"" + std::string(text) + "\" has no /every=N part; " + kForms;
  const std::string_view what = text.substr(0, slash);
  const std::string_view period = text.substr(slash + 1);

  Fault fault;
  if (what == "checksum") {
    fault.kind = Fault::Kind::Checksum;
  } else if (what.substr(0, 9) == "truncate=") {
    const auto bytes = PositiveNumber(what.substr(9));
    if (!bytes || *bytes > std::numeric_limits<std::size_t>::max())
      return "truncate needs a byte count of at least 1, as in truncate=5/every=50";
    fault.kind = Fault::Kind::Truncate;
    fault.bytes = static_cast<std::size_t>(*bytes);
  } else {
    return "unknown fault \"" + std::string(what) + "\"; " + kForms;
  }

  const auto every =
      period.substr(0, 6) == "every=" ? PositiveNumber(period.substr(6)) : std::nullopt;
  if (!every)
    return "the period must be every=N with N at least 1, not \"" + std::string(period) + "\"";
  fault.every = *every;
  return fault;
}

}  // namespace brannoc::tpl
