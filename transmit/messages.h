// The message of a tick: one of the three fixed sample messages, or the leading bytes of the
// operator's file.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "transmit/template/message_size.h"

namespace brannoc {

// One built-in sample message: its name as the window lists it, and its bytes held as a format
// text with %c wherever a control character stands, those characters given in order.
struct SampleMessage {
  std::string_view name;
  const char* format;
  std::array<char, 4> controls;
};

// The built-in messages, in the order of the window's format items (Dravel, Vesk, Zobrin).
std::span<const SampleMessage> SampleMessages();

// The format items as the window lists them: every sample message, then "Special".
std::span<const std::string_view> OutputFormatNames();

// The format items by index, as the window's format group and the command line number them.
enum OutputFormat : int { Dravel = 0, Vesk = 1, Zobrin = 2, Special = 3 };

// A message of the bytes `message` formats to.
std::string SampleMessageBytes(const SampleMessage& message);

// The message buffer of a sender, kept from one tick to the next: MaxMessageSize bytes of message
// and room for the NUL behind them. A fixed message is formatted into it from its first byte;
// whatever a longer earlier message left behind its NUL stays there unread.
class MessageBuffer {
 public:
  static constexpr std::size_t Capacity = MaxMessageSize;

  // The current message; a file's bytes may hold NULs, so its length is kept rather than found.
  std::string_view Message() const { return {bytes_.data(), length_}; }

  // Formats `message` into the buffer.
  void Format(const SampleMessage& message);
  // Takes `bytes` (at most Capacity of them) as the message.
  void Assign(std::string_view bytes);

  // The whole buffer, message, NUL and whatever stands behind them.
  std::span<const char> Storage() const { return bytes_; }

 private:
  std::array<char, Capacity + 1> bytes_{};
  std::size_t length_ = 0;
};

// Gives the file name chosen for "Special" at the moment it is called.
using FileNameSource = std::function<std::string()>;

// What filling the buffer came to: nothing to say, or why the file could not be read.
struct FillResult {
  bool filled = true;
  std::string file;    // the file asked for, when it could not be read
  std::string reason;  // the system's words for why
};

// Puts the message of format item `formatIndex` into `buffer`. For "Special" it asks `fileName`
// for the path and reads the file's first Capacity bytes; when that file cannot be read the result
// says why and the buffer keeps its message. An index outside the items leaves the buffer as it
// is. Raises nothing.
FillResult FillMessage(MessageBuffer& buffer, int formatIndex, const FileNameSource& fileName);

}  // namespace brannoc
