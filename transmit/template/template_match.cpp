// Checking received messages against a template's shape and checksums.
#include <algorithm>
#include <array>
#include <set>

#include "transmit/template/message_template.h"
#include "transmit/template/template_parts.h"

namespace brannoc::tpl {

namespace detail {
namespace {

using Kind = ShapeElement::Kind;

void AddLiteral(std::vector<ShapeElement>& shape, std::string_view bytes) {
  if (bytes.empty()) return;
  if (shape.empty() || shape.back().kind != Kind::Literal) shape.push_back({});
  ShapeElement& literal = shape.back();
  literal.literal += bytes;
  literal.minLength = literal.maxLength = literal.literal.size();
}

ShapeElement NumberElement(const NumberFormat& format, Scaled lo, Scaled hi) {
  ShapeElement element;
  element.kind = Kind::Number;
  element.format = format;
  element.lo = lo;
  element.hi = hi;
  std::tie(element.minLength, element.maxLength) = NumberLengths(format, lo, hi);
  return element;
}

ShapeElement WordElement(std::span<const std::string_view> words) {
  ShapeElement element;
  element.kind = Kind::Word;
  element.words = words;
  element.minLength = element.maxLength = words.front().size();
  return element;
}

void AddClock(std::vector<ShapeElement>& shape, const ClockPart& clock) {
  using Item = ClockItem::Kind;
  for (const auto& item : clock.items) {
    ShapeElement element;
    if (const auto digits = ClockItemDigits(item)) {
      element = NumberElement(NumberFormat{digits->width, !digits->spaced, false, 0},
                              Scaled{false, digits->lo}, Scaled{false, digits->hi});
    } else if (item.kind == Item::Literal) {
      AddLiteral(shape, item.literal);
      continue;
    } else if (item.kind == Item::MonthName) {
      element = WordElement(MonthNames());
    } else if (item.kind == Item::WeekdayName) {
      element = WordElement(WeekdayNames());
    } else if (item.kind == Item::AmPm) {
      element = WordElement(AmPmNames());
    } else if (item.kind == Item::UtcOffset) {
      element.kind = Kind::UtcOffset;
      element.minLength = element.maxLength = 5;
    } else {  // seconds since 1970, of either sign
      element = NumberElement({}, Scaled{true, UINT64_MAX}, Scaled{false, UINT64_MAX});
    }
    shape.push_back(std::move(element));
  }
}

struct ShapeBuilder {
  std::vector<ShapeElement>& shape;

  void operator()(const LiteralPart& part) { AddLiteral(shape, part.bytes); }
  void operator()(const CounterPart& part) {
    const Scaled hi{false, part.wrap != 0 ? part.wrap - 1 : UINT64_MAX};
    shape.push_back(NumberElement(part.format, Scaled{}, hi));
  }
  void operator()(const RampPart& part) {
    ShapeElement element = NumberElement(part.format, Scaled::FromInt(std::min(part.from, part.to)),
                                         Scaled::FromInt(std::max(part.from, part.to)));
    element.gridOrigin = part.from;
    element.gridStep = part.step;
    shape.push_back(std::move(element));
  }
  void operator()(const RandomPart& part) {
    shape.push_back(
        NumberElement(part.format, Scaled::FromInt(part.from), Scaled::FromInt(part.to)));
  }
  void operator()(const ClockPart& part) { AddClock(shape, part); }
  void operator()(const RangeMark& mark) {
    ShapeElement element;
    element.kind = mark.begin ? Kind::Begin : Kind::End;
    shape.push_back(std::move(element));
  }
  void operator()(const ValuePart&) {
    ShapeElement element;
    element.kind = Kind::Any;
    element.maxLength = MaxMessageSize;
    shape.push_back(std::move(element));
  }
  void operator()(const ChecksumPart& part) {
    ShapeElement element;
    element.kind = Kind::Checksum;
    element.checksum = part;
    const auto bytes = static_cast<std::size_t>(ChecksumBytes(part.kind));
    element.minLength = element.maxLength = part.raw ? bytes : 2 * bytes;
    shape.push_back(std::move(element));
  }
};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool AcceptNumber(const ShapeElement& element, std::string_view text) {
  const auto value = ReadNumber(text, element.format.decimals);
  if (!value || Compare(*value, element.lo) < 0 || Compare(*value, element.hi) > 0) return false;
  std::string printed;
  AppendNumber(printed, *value, element.format);
  if (printed != text) return false;
  if (element.gridStep <= 0) return true;
  // Inside the ramp's range, so within 10^18 of zero.
  const auto signedValue = value->negative ? -static_cast<std::int64_t>(value->magnitude)
                                           : static_cast<std::int64_t>(value->magnitude);
  const std::int64_t distance = signedValue - element.gridOrigin;
  return (distance < 0 ? -distance : distance) % element.gridStep == 0;
}

// Whether `text`, of a length within the element's bounds, is a form the element prints.
bool Accept(const ShapeElement& element, std::string_view text) {
  switch (element.kind) {
    case Kind::Number:
      return AcceptNumber(element, text);
    case Kind::Word:
      return std::find(element.words.begin(), element.words.end(), text) != element.words.end();
    case Kind::UtcOffset:
      return (text[0] == '+' || text[0] == '-') &&
             std::all_of(text.begin() + 1, text.end(), IsDigit) && text.substr(3, 1) < "6";
    case Kind::Checksum:
      if (element.checksum.raw) return true;
      return std::all_of(text.begin(), text.end(), [&element](char c) {
        return IsDigit(c) ||
               (element.checksum.lower ? (c >= 'a' && c <= 'f') : (c >= 'A' && c <= 'F'));
      });
    case Kind::Any:
      return true;
    default:
      return text.empty();
  }
}

// Whether the checksum `element` is right for `message`, covering [rangeBegin, rangeEnd), where it
// stands as `text`.
bool ChecksumRight(const ShapeElement& element, std::string_view message, std::size_t rangeBegin,
                   std::size_t rangeEnd, std::string_view text) {
  std::string expected;
  AppendChecksum(
      expected, element.checksum,
      ComputeChecksum(element.checksum.kind, message.substr(rangeBegin, rangeEnd - rangeBegin)));
  return text == expected;
}

// Finds where each element of the shape starts in a message, trying the longest form of each
// variable element first. With `checksums`, each checksum must also be right where it stands, so
// that a split that makes a wrong checksum (a digit run cut between two counters one way rather
// than another) is given up for the next one. States that failed once are not tried again: an
// (element, position) pair, with the starts of the range last begun and ended when a checksum
// still to come may cover them, so the search stays bounded.
class ShapeMatcher {
 public:
  ShapeMatcher(const std::vector<ShapeElement>& shape, std::string_view message, bool checksums)
      : shape_(shape),
        message_(message),
        checksums_(checksums),
        checksumFrom_(shape.size() + 1, false),
        starts_(shape.size() + 1, 0) {
    for (std::size_t i = shape.size(); i-- > 0;)
      checksumFrom_[i] = checksumFrom_[i + 1] || shape[i].kind == Kind::Checksum;
  }

  bool Run() { return From(0, 0, 0, 0); }
  std::size_t Furthest() const { return furthest_; }
  std::size_t Start(std::size_t element) const { return starts_[element]; }

 private:
  bool From(std::size_t index, std::size_t position, std::size_t rangeBegin, std::size_t rangeEnd) {
    starts_[index] = position;
    if (index == shape_.size()) return position == message_.size();
    const bool rangeMatters = checksums_ && checksumFrom_[index];
    const State state{index, position, rangeMatters ? rangeBegin : 0, rangeMatters ? rangeEnd : 0};
    if (failed_.contains(state)) return false;
    const ShapeElement& element = shape_[index];
    const std::string_view rest = message_.substr(position);
    if (element.kind == Kind::Begin) rangeBegin = position;
    if (element.kind == Kind::End) rangeEnd = position;
    if (element.kind == Kind::Literal) {
      const std::size_t same = static_cast<std::size_t>(
          std::mismatch(element.literal.begin(), element.literal.end(), rest.begin(), rest.end())
              .first -
          element.literal.begin());
      furthest_ = std::max(furthest_, position + same);
      if (same == element.literal.size() && From(index + 1, position + same, rangeBegin, rangeEnd))
        return true;
    } else {
      const std::size_t longest = std::min(element.maxLength, rest.size());
      for (std::size_t length = longest + 1; length-- > element.minLength;) {
        const std::string_view text = rest.substr(0, length);
        if (!Accept(element, text)) continue;
        if (checksums_ && element.kind == Kind::Checksum &&
            !ChecksumRight(element, message_, rangeBegin, rangeEnd, text))
          continue;
        furthest_ = std::max(furthest_, position + length);
        if (From(index + 1, position + length, rangeBegin, rangeEnd)) return true;
      }
    }
    failed_.insert(state);
    return false;
  }

  using State = std::array<std::size_t, 4>;  // element, position, range begin, range end

  const std::vector<ShapeElement>& shape_;
  std::string_view message_;
  bool checksums_;
  std::vector<bool> checksumFrom_;  // whether a checksum stands at or after each element
  std::set<State> failed_;
  std::vector<std::size_t> starts_;
  std::size_t furthest_ = 0;
};

}  // namespace

std::vector<ShapeElement> BuildShape(const std::vector<Part>& parts) {
  std::vector<ShapeElement> shape;
  ShapeBuilder builder{shape};
  for (const auto& part : parts) std::visit(builder, part.what);
  return shape;
}

}  // namespace detail

MatchResult MessageTemplate::Match(std::string_view message) const {
  using detail::ShapeElement;
  const auto& shape = compiled_->shape;
  // A split of the message that gives every checksum right makes it good.
  if (detail::ShapeMatcher(shape, message, true).Run()) return {MatchStatus::Good, message.size()};

  // Otherwise what is wrong: the shape, or (at the first split the shape allows) a checksum.
  detail::ShapeMatcher matcher(shape, message, false);
  if (!matcher.Run()) return {MatchStatus::BadShape, matcher.Furthest()};
  std::size_t rangeBegin = 0;
  std::size_t rangeEnd = 0;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const ShapeElement& element = shape[i];
    const std::size_t start = matcher.Start(i);
    if (element.kind == ShapeElement::Kind::Begin) rangeBegin = start;
    if (element.kind == ShapeElement::Kind::End) rangeEnd = start;
    if (element.kind != ShapeElement::Kind::Checksum) continue;
    const std::string_view text = message.substr(start, matcher.Start(i + 1) - start);
    if (!detail::ChecksumRight(element, message, rangeBegin, rangeEnd, text))
      return {MatchStatus::BadChecksum, start};
  }
  return {MatchStatus::Good, message.size()};
}

}  // namespace brannoc::tpl
