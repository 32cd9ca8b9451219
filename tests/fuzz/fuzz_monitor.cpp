// The monitor's splitter and namer on any byte stream. The input is read as a small header, then
// chunks: each a length byte, a time-step byte and that many bytes. The splitter must give back
// every byte fed, in order, in messages no longer than its limit; the namer must call a message
// Exact only when it equals a known one, and a Near naming's differences must turn the known
// message into the received one.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/monitor/namer.h"
#include "cli/monitor/splitter.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using brannoc::fuzz::Require;
using namespace brannoc::monitor;

// Reads bytes off the front of the input; zeros once it is used up.
struct Input {
  std::string_view rest;
  std::uint8_t Byte() {
    if (rest.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest.front());
    rest.remove_prefix(1);
    return b;
  }
  std::string_view Take(std::size_t n) {
    const std::string_view taken = rest.substr(0, n);
    rest.remove_prefix(taken.size());
    return taken;
  }
};

// The received message rebuilt from the known one and the differences the namer found.
std::optional<std::string> Apply(const std::string& known, const std::vector<ByteDiff>& diffs) {
  std::string out;
  std::size_t at = 0;
  for (const ByteDiff& d : diffs) {
    if (d.expectedOffset < at || d.expectedOffset + d.expected.size() > known.size())
      return std::nullopt;
    out += known.substr(at, d.expectedOffset - at);
    if (out.size() != d.gotOffset) return std::nullopt;
    if (known.compare(d.expectedOffset, d.expected.size(), d.expected) != 0) return std::nullopt;
    out += d.got;
    at = d.expectedOffset + d.expected.size();
  }
  return out + known.substr(at);
}

void CheckNaming(const MessageNamer& namer, std::string_view bytes) {
  const Naming naming = namer.Name(bytes);
  const auto& known = namer.References();
  const auto exact = std::find_if(known.begin(), known.end(),
                                  [&](const NamedMessage& m) { return m.bytes == bytes; });
  Require((naming.kind == MatchKind::Exact) == (exact != known.end()),
          "Exact exactly when the bytes equal a known message");
  if (naming.kind == MatchKind::Exact) {
    Require(naming.name == exact->name && naming.edits == 0 && naming.diffs.empty(),
            "Exact names the first equal known message");
  } else if (naming.kind == MatchKind::Near) {
    const auto reference = std::find_if(
        known.begin(), known.end(), [&](const NamedMessage& m) { return m.name == naming.name; });
    Require(reference != known.end(), "Near names a known message");
    Require(naming.edits >= 1 && naming.edits <= kDefaultMaxEdits &&
                naming.edits * 4 <= reference->bytes.size(),
            "Near stays within the edit limits");
    Require(Apply(reference->bytes, naming.diffs) == std::string(bytes),
            "the differences turn the known message into the received one");
  } else {
    Require(naming.name.empty() && naming.diffs.empty(), "Unknown names nothing");
  }
  Describe(naming);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{std::string_view(reinterpret_cast<const char*>(data), size)};
  SplitterOptions options;
  options.gap = std::chrono::microseconds(in.Byte() * 50);
  options.maxLength = in.Byte();
  const std::size_t limit = std::max<std::size_t>(options.maxLength, 1);
  MessageSplitter splitter(options);

  std::string fed;
  std::vector<Message> messages;
  auto keep = [&](std::optional<Message> m) {
    if (m) messages.push_back(std::move(*m));
  };
  TimePoint now{};
  while (!in.rest.empty()) {
    const std::uint8_t length = in.Byte() % 48;
    const std::uint8_t step = in.Byte();
    // Steps of 0xF0 and above go back in time: a clock the caller got wrong must not lose bytes.
    if (step >= 0xF0)
      now -= std::chrono::microseconds((step - 0xEF) * 100);
    else
      now += std::chrono::microseconds(step * 40);
    if (length == 47) {
      keep(splitter.Wake(now));
      continue;
    }
    const std::string_view chunk = in.Take(length);
    fed += chunk;
    for (Message& m : splitter.Feed(chunk, now)) messages.push_back(std::move(m));
  }
  keep(splitter.Finish());
  Require(!splitter.WakeAt().has_value(), "nothing is pending after Finish");

  std::string joined;
  for (const Message& m : messages) {
    Require(!m.bytes.empty(), "no message is empty");
    Require(m.bytes.size() <= limit, "no message is longer than the limit");
    Require(!m.cut || m.bytes.size() == limit, "a cut message is cut at the limit");
    joined += m.bytes;
  }
  Require(joined == fed, "the messages' bytes are the bytes fed, in order");

  // The first messages are the known ones; every message is then named, and so are near copies.
  std::vector<NamedMessage> references;
  for (std::size_t i = 0; i < messages.size() && i < 3; ++i)
    references.push_back({"M" + std::to_string(i), messages[i].bytes});
  const MessageNamer namer(references);
  // A few messages are enough: a tiny length limit cuts the input into thousands.
  for (std::size_t i = 0; i < messages.size() && i < 16; ++i) {
    const Message& m = messages[i];
    CheckNaming(namer, m.bytes);
    std::string changed = m.bytes;
    changed[changed.size() / 2] ^= 0x20;
    CheckNaming(namer, changed);
    CheckNaming(namer, changed.substr(1));
  }
  return 0;
}
