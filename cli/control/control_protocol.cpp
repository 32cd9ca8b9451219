#include "cli/control/control_protocol.h"

#include <algorithm>
#include <exception>

#include "cli/process/json_text.h"

namespace brannoc::cli {
namespace {

// The library's words without its "[json.exception.parse_error.101] " prefix.
std::string_view WithoutPrefix(std::string_view what) {
  const std::size_t end = what.find("] ");
  return what.starts_with("[json.exception.") && end != std::string_view::npos
             ? what.substr(end + 2)
             : what;
}

// How deep arrays and objects nest in `text`, read as JSON would be; brackets inside strings do
// not count. Whether the text is JSON at all is the parser's to say.
std::size_t NestingDepth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// What the transport answers for a line that is no request.
nlohmann::ordered_json Malformed(std::string_view words) {
  return FailedAnswer("malformed", words);
}

// The line read as a request, or the malformed answer.
std::variant<nlohmann::json, nlohmann::ordered_json> ReadRequest(const RequestLines::Line& line) {
  if (std::holds_alternative<OversizedLine>(line))
    return Malformed("the request is longer than " + std::to_string(kMostRequestBytes) +
                     " bytes; it was discarded up to its newline");
  const std::string& text = std::get<std::string>(line);
  // Checked before parsing: whatever handles or reports the request afterwards may recurse
  // through it.
  if (NestingDepth(text) > kMostRequestDepth)
    return Malformed("the request nests arrays and objects deeper than " +
                     std::to_string(kMostRequestDepth) + " levels");
  nlohmann::json request;
  try {
    request = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    return Malformed("the request is not JSON: " + std::string(WithoutPrefix(error.what())) +
                     "; send one JSON object a line, such as {\"command\":\"lines\"}");
  }
  if (!request.is_object())
    return Malformed("the request is a JSON " + std::string(request.type_name()) +
                     ", not an object; send one JSON object a line, such as "
                     "{\"command\":\"lines\"}");
  return request;
}

// The handler's answer to `request`, or its failure as a refusal.
nlohmann::ordered_json Handle(const nlohmann::json& request, const ControlHandler& handler) {
  try {
    return handler(request);
  } catch (const std::exception& error) {
    return FailedAnswer("refused", "the run could not carry it out: " + std::string(error.what()));
  }
}

}  // namespace

nlohmann::ordered_json FailedAnswer(std::string_view kind, std::string_view words) {
  return {{"ok", false}, {"kind", kind}, {"error", words}};
}

void RequestLines::Feed(std::string_view bytes) {
  if (discarding_) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) return;
    discarding_ = false;
    bytes.remove_prefix(end + 1);
  }
  // Lines already given are dropped here, once a read, rather than one by one.
  bytes_.erase(0, begin_);
  scanned_ -= begin_;
  begin_ = 0;
  bytes_.append(bytes);
}

bool RequestLines::HasLine() const {
  return bytes_.find('\n', scanned_) != std::string::npos ||
         bytes_.size() - begin_ > kMostRequestBytes;
}

std::optional<RequestLines::Line> RequestLines::Next() {
  const std::size_t end = bytes_.find('\n', scanned_);
  if (end == std::string::npos) {
    scanned_ = bytes_.size();
    if (bytes_.size() - begin_ <= kMostRequestBytes) return std::nullopt;
    // Over the bound with no newline yet: the rest of it is dropped as it comes.
    bytes_.clear();
    begin_ = scanned_ = 0;
    discarding_ = true;
    return OversizedLine{};
  }
  const std::size_t start = begin_;
  begin_ = scanned_ = end + 1;
  std::size_t length = end - start;
  if (length > 0 && bytes_[end - 1] == '\r') --length;
  if (length > kMostRequestBytes) return OversizedLine{};
  return bytes_.substr(start, length);
}

std::optional<RequestLines::Line> RequestLines::Rest() {
  if (discarding_ || begin_ == bytes_.size()) return std::nullopt;
  std::string rest = bytes_.substr(begin_);
  bytes_.clear();
  begin_ = scanned_ = 0;
  if (rest.ends_with('\r')) rest.pop_back();
  return rest;
}

nlohmann::ordered_json AnswerLine(const RequestLines::Line& line, const ControlHandler& handler) {
  auto request = ReadRequest(line);
  if (auto* malformed = std::get_if<nlohmann::ordered_json>(&request)) return *malformed;
  const nlohmann::json& object = std::get<nlohmann::json>(request);
  nlohmann::ordered_json answer = Handle(object, handler);
  const auto id = object.find("id");
  if (id != object.end() && answer.is_object())
    answer["id"] = nlohmann::ordered_json::parse(id->dump());
  return answer;
}

std::string AnswerText(const nlohmann::ordered_json& answer) {
  return JsonText(answer) + "\n";
}

}  // namespace brannoc::cli
