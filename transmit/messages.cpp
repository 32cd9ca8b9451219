#include "transmit/messages.h"

#include <cstdio>
#include <cstring>

#include "platform/file_head.h"

namespace brannoc {

char OutputBuffer[OutputCapacity + 1] = {};
std::size_t OutputLength = 0;

namespace {

constexpr char SOH = 0x01;
constexpr char ETX = 0x03;
constexpr char LF = 0x0A;
constexpr char CR = 0x0D;

// Each fixed message is a format text with %c wherever a control character stands.
constexpr char kDravel[] =
    "%c +0621 +0621**0000**0000**0000 +0000 +0125 +0086**0000**0000**0000**0000**0000**0000"
    "**0000**0000**0000**0000**0000%c";
constexpr char kVesk[] =
    "%c00 0090 13/04/01 12:28:30 #0: 0 #1: 360 #2: 2229 #3: 2815 #4: 0 #5: 0 #6: 30163 #7: 517"
    " #8: 517 #9: 424 #10: 574 #11:X0%c6F7C%c%c";
constexpr char kZobrin[] =
    "%c%c0,,,-1.0,,0,270,-0.4,7,1102,19,100,600,1429,,19458,,,11,31,41,0,270,270,-1.4,,,,,42,4045,";

int FormatFixedMessage(int formatIndex) {
  char* out = OutputBuffer;
  const std::size_t size = sizeof OutputBuffer;
  switch (formatIndex) {
    case Dravel:
      return std::snprintf(out, size, kDravel, LF, CR);
    case Vesk:
      return std::snprintf(out, size, kVesk, SOH, ETX, CR, LF);
    case Zobrin:
      return std::snprintf(out, size, kZobrin, CR, LF);
    default:
      return -1;
  }
}

bool FillFromFile(const FileNameSource& fileName) {
  auto head = ReadFileHead(fileName ? fileName() : std::string(), OutputCapacity);
  if (!head) return false;
  std::memcpy(OutputBuffer, head->data(), head->size());
  OutputBuffer[head->size()] = '\0';
  OutputLength = head->size();
  return true;
}

}  // namespace

bool FillOutputBuffer(int formatIndex, const FileNameSource& fileName) {
  if (formatIndex == Special) return FillFromFile(fileName);
  const int written = FormatFixedMessage(formatIndex);
  if (written >= 0) OutputLength = static_cast<std::size_t>(written);
  return true;
}

}  // namespace brannoc
