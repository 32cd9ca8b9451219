/*
 * Supplies the sample messages and fills a MessageBuffer from one of them or from the head of a
 * file. FillMessage chooses the source by format index, and Format and Assign both cut the message
 * to Capacity. SampleMessageBytes goes through the same buffer, so its bytes are those FillMessage
 * would load.
 */
#include "transmit/messages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/file_head.h"

namespace brannoc {
namespace {

constexpr char SOH = 0x01;
constexpr char ETX = 0x03;
constexpr char LF = 0x0A;
constexpr char CR = 0x0D;

// In the order of OutputFormat.
constexpr SampleMessage kSampleMessages[] = {
    {"Dravel",
     "%c +0621 +0621**0000**0000**0000 +0000 +0125 +0086**0000**0000**0000**0000**0000**0000"
     "**0000**0000**0000**0000**0000%c",
     {LF, CR}},
    {"Vesk",
     "%c00 0090 13/04/01 12:28:30 #0: 0 #1: 360 #2: 2229 #3: 2815 #4: 0 #5: 0 #6: 30163 #7: 517"
     " #8: 517 #9: 424 #10: 574 #11:X0%c6F7C%c%c",
     {SOH, ETX, CR, LF}},
    {"Zobrin",
     "%c%c0,,,-1.0,,0,270,-0.4,7,1102,19,100,600,1429,,19458,,,11,31,41,0,270,270,-1.4,,,,,42,"
     "4045,",
     {CR, LF}},
};

constexpr std::string_view kFormatNames[] = {"Dravel", "Vesk", "Zobrin", "Special"};
// Special has a name but no sample. Its index is the first past the table, which lets FillMessage
// use it as the bound for indexing.
static_assert(std::size(kFormatNames) == std::size(kSampleMessages) + 1);
static_assert(Special == std::size(kSampleMessages));

// Formats into `out`; a format uses as many of the four control characters as it has %c, and
// printf ignores the rest.
int FormatInto(char* out, std::size_t size, const SampleMessage& message) {
  const auto& c = message.controls;
  return std::snprintf(out, size, message.format, c[0], c[1], c[2], c[3]);
}

}  // namespace

std::span<const SampleMessage> SampleMessages() {
  return kSampleMessages;
}

std::span<const std::string_view> OutputFormatNames() {
  return kFormatNames;
}

std::string SampleMessageBytes(const SampleMessage& message) {
  MessageBuffer buffer;
  buffer.Format(message);
  return std::string(buffer.Message());
}

void MessageBuffer::Format(const SampleMessage& message) {
  const int written = FormatInto(bytes_.data(), bytes_.size(), message);
  // snprintf returns the length the full text would have, hence the cut; on a negative result the
  // old length stays.
  if (written >= 0) length_ = std::min(static_cast<std::size_t>(written), Capacity);
}

void MessageBuffer::Assign(std::string_view bytes) {
  length_ = std::min(bytes.size(), Capacity);
  std::memcpy(bytes_.data(), bytes.data(), length_);
  // length_ can equal Capacity, so bytes_ must hold one byte more.
  bytes_[length_] = '\0';
}

FillResult FillMessage(MessageBuffer& buffer, int formatIndex, const FileNameSource& fileName) {
  if (formatIndex >= 0 && formatIndex < Special) {
    buffer.Format(kSampleMessages[formatIndex]);
    return {};
  }
  // Any other index leaves the buffer as it was.
  if (formatIndex != Special) return {};
  const std::string path = fileName ? fileName() : std::string();
  const FileHead head = ReadFileHead(path, MessageBuffer::Capacity);
  // A failed read also keeps the previous message in the buffer.
  if (!head.bytes) return {false, path, head.error};
  buffer.Assign(*head.bytes);
  return {};
}

}  // namespace brannoc
