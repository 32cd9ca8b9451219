// What both systems' device lists share: the kinds' names and the order of the list.
#include <algorithm>
#include <cctype>
#include <tuple>

#include "platform/ports/port_list.h"

namespace brannoc::ports {
namespace {

// "/dev/ttyUSB10" orders as ("/dev/ttyUSB", 10), "\\.\COM10" as ("\\.\COM", 10).
std::tuple<std::string_view, unsigned long, std::string_view> NaturalKey(std::string_view path) {
  std::size_t digits = path.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(path[digits - 1]))) --digits;
  const std::string_view number = path.substr(digits);
  unsigned long value = 0;
  for (const char c : number.substr(0, 18))
    value = value * 10 + static_cast<unsigned long>(c - '0');
  return {path.substr(0, digits), value, path};
}

}  // namespace

std::string_view KindName(PortKind kind) {
  switch (kind) {
    case PortKind::Usb:
      return "usb";
    case PortKind::Acm:
      return "acm";
    case PortKind::Uart:
      return "uart";
  }
  return "uart";
}

std::vector<PortEntry> SortedByDevicePath(std::vector<PortEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const PortEntry& a, const PortEntry& b) {
    return NaturalKey(a.devicePath) < NaturalKey(b.devicePath);
  });
  return entries;
}

}  // namespace brannoc::ports
