// The capture reader on any text: it never crashes; every message it gives is its line's "hex"
// decoded again here, within the size limit, at an offset no earlier than the one before; every
// refusal names a line of the text and says why; the whole-capture check agrees with the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/replay/capture.h"
#include "tests/fuzz/fuzz_check.h"
#include "transmit/messages.h"

namespace {

std::vector<std::string_view> LinesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  // The bound is <= so that the text after the last newline counts as a line even when it is
  // empty: "a\n" gives "a" and "", and empty text gives one empty line. The result therefore has
  // at least one entry.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The reference: each pair of hex digits through strtoul.
std::string Decoded(const std::string& hex) {
  std::string bytes;
  // A last digit without a partner is dropped: "0a1" gives the one byte 0x0A.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannoc::cli;
  using brannoc::fuzz::Require;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> lines = LinesOf(text);

  std::istringstream in(text);
  CaptureReader reader(in);
  std::uint64_t messages = 0;
  std::uint64_t previousLine = 0;
  std::chrono::nanoseconds previousOffset{0};
  std::optional<CaptureError> fault;
  for (;;) {
    auto next = reader.Next();
    if (auto* error = std::get_if<CaptureError>(&next)) {
      Require(error->line >= 1 && error->line <= lines.size(), "a fault names a line of the text");
      Require(!error->message.empty(), "a fault says why");
      fault = *error;
      break;
    }
    if (std::holds_alternative<CaptureEnd>(next)) break;
    const CapturedMessage& message = std::get<CapturedMessage>(next);
    Require(message.fileLine > previousLine && message.fileLine <= lines.size(),
            "messages come in the order of their lines");
    Require(!message.bytes.empty() && message.bytes.size() <= brannoc::MessageBuffer::Capacity,
            "a message holds 1 to Capacity bytes");
    // previousOffset starts at 0, so a first message with a negative offset fails too; equal
    // offsets pass.
    Require(message.offset >= previousOffset, "offsets never go back");
    // fileLine counts from 1. With exceptions off, text that is no JSON gives a discarded value,
    // which is_object() turns into a broken property instead of an exception.
    const auto line = nlohmann::json::parse(lines[message.fileLine - 1], nullptr, false);
    Require(line.is_object() && line.contains("hex") && line["hex"].is_string() &&
                Decoded(line["hex"].get<std::string>()) == message.bytes,
            "a message's bytes are its line's hex");
    previousLine = message.fileLine;
    previousOffset = message.offset;
    ++messages;
  }
  // One more call after the loop: a reader that failed must give an error again, and one that
  // reached the end must not.
  Require(std::holds_alternative<CaptureError>(reader.Next()) == fault.has_value(),
          "the reader stays at its end");

  std::istringstream again(text);
  const auto checked = CheckCapture(again);
  if (const auto* facts = std::get_if<CaptureFacts>(&checked)) {
    Require(!fault && facts->messages == messages && messages > 0, "the check counts the messages");
    Require(facts->lastOffset == previousOffset, "the check ends at the last offset");
    Require(facts->loopGap.count() >= 0, "the loop gap is no negative time");
  } else {
    const CaptureError& error = std::get<CaptureError>(checked);
    Require(fault ? error.line == fault->line : (messages == 0 && error.line == 0),
            "the check refuses what the reader refused, or a capture without a message");
    // The description is not compared; the call is here to run it on whatever error came up.
    DescribeCaptureError("capture.jsonl", error);
  }
  return 0;
}
