// The serial devices present on Windows, from SetupAPI's list of present devices. Only registry
// properties are read: no port is opened.
#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <vector>

#include "platform/ports/port_list.h"
#include "platform/ports/windows_device.h"
#include "platform/serial/port_names.h"
#include "platform/win32/text.h"

// The order matters: setupapi.h needs windows.h first; initguid.h before the GUID headers makes
// the class and interface GUIDs defined here rather than declared only (this file is their one
// user).
// clang-format off
#include "platform/windows_header.h"
#include <setupapi.h>
#include <initguid.h>
#include <devguid.h>
// clang-format on

// The COM port interface, as ntddser.h defines it: that header wants the driver kit's types.
DEFINE_GUID(GUID_DEVINTERFACE_COMPORT, 0x86e0d1e0L, 0x8089, 0x11d0, 0x9c, 0xe4, 0x08, 0x00, 0x3e,
            0x30, 0x1f, 0x73);

namespace brannoc::ports {
namespace {

char Upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

bool StartsWithLetters(std::string_view text, std::string_view start) {
  return text.size() >= start.size() &&
         std::equal(start.begin(), start.end(), text.begin(),
                    [](char a, char b) { return Upper(a) == Upper(b); });
}

bool IsSeparator(char c) {
  return c == '\\' || c == '&' || c == '+';
}

// The four hex digits after `key` ("VID_") where it starts a part of `id`, lower-case; empty when
// there are none or the digits are not exactly four.
std::string HexAfter(std::string_view id, std::string_view key) {
  for (std::size_t at = 0; at + key.size() <= id.size(); ++at) {
    if ((at > 0 && !IsSeparator(id[at - 1])) || !StartsWithLetters(id.substr(at), key)) continue;
    const std::size_t begin = at + key.size();
    std::size_t end = begin;
    while (end < id.size() && !IsSeparator(id[end])) ++end;
    const std::string_view digits = id.substr(begin, end - begin);
    if (digits.size() != 4 || !std::all_of(digits.begin(), digits.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c));
        }))
      return {};
    std::string lower(digits);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  }
  return {};
}

struct DeviceListDeleter {
  void operator()(void* list) const { ::SetupDiDestroyDeviceInfoList(list); }
};
using DeviceList = std::unique_ptr<void, DeviceListDeleter>;

// A text property of the device; the first string of a multi-string (hardware IDs come as a list,
// the most specific first).
std::string Property(HDEVINFO list, SP_DEVINFO_DATA& device, DWORD property) {
  DWORD type = 0;
  DWORD size = 0;
  ::SetupDiGetDeviceRegistryPropertyW(list, &device, property, &type, nullptr, 0, &size);
  if (size == 0) return {};
  // Two more characters: a stored text need not end in NUL.
  std::vector<wchar_t> text(size / sizeof(wchar_t) + 2, L'\0');
  if (!::SetupDiGetDeviceRegistryPropertyW(list, &device, property, &type,
                                           reinterpret_cast<BYTE*>(text.data()), size, nullptr) ||
      (type != REG_SZ && type != REG_MULTI_SZ))
    return {};
  return win32::Utf8(text.data());
}

// PortName in the device's hardware key: reading the key leaves the port closed.
std::string ComNameOf(HDEVINFO list, SP_DEVINFO_DATA& device) {
  const HKEY key =
      ::SetupDiOpenDevRegKey(list, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
  if (key == INVALID_HANDLE_VALUE) return {};
  wchar_t name[256] = {};
  DWORD size = sizeof name - sizeof(wchar_t);
  DWORD type = 0;
  const LONG status =
      ::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
  ::RegCloseKey(key);
  return status == ERROR_SUCCESS && type == REG_SZ ? win32::Utf8(name) : std::string();
}

std::string InstanceIdOf(HDEVINFO list, SP_DEVINFO_DATA& device) {
  wchar_t id[1024] = {};
  if (!::SetupDiGetDeviceInstanceIdW(list, &device, id, static_cast<DWORD>(std::size(id) - 1),
                                     nullptr))
    return {};
  return win32::Utf8(id);
}

WindowsDevice ReadDevice(HDEVINFO list, SP_DEVINFO_DATA& device) {
  WindowsDevice texts;
  texts.comName = ComNameOf(list, device);
  texts.friendlyName = Property(list, device, SPDRP_FRIENDLYNAME);
  texts.description = Property(list, device, SPDRP_DEVICEDESC);
  texts.manufacturer = Property(list, device, SPDRP_MFG);
  texts.hardwareId = Property(list, device, SPDRP_HARDWAREID);
  texts.instanceId = InstanceIdOf(list, device);
  texts.service = Property(list, device, SPDRP_SERVICE);
  return texts;
}

// Where serial devices are listed: the Ports class (which also holds LPT ports) and the COM port
// interface (which some virtual-port and modem drivers register without the class).
struct DeviceSource {
  const GUID* guid;
  DWORD flags;
};
const DeviceSource kSources[] = {
    {&GUID_DEVCLASS_PORTS, DIGCF_PRESENT},
    {&GUID_DEVINTERFACE_COMPORT, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE},
};

}  // namespace

UsbIds UsbIdsOf(std::string_view id) {
  UsbIds ids{HexAfter(id, "VID_"), HexAfter(id, "PID_")};
  if (ids.vendorId.empty() || ids.productId.empty()) return {};
  return ids;
}

std::string UsbSerialNumberOf(std::string_view instanceId) {
  if (!StartsWithLetters(instanceId, "USB\\")) return {};
  const std::size_t last = instanceId.rfind('\\');
  const std::string_view part = instanceId.substr(last + 1);
  // USB\<ids>\<serial>: exactly three parts.
  if (instanceId.find('\\') == last || instanceId.find('\\', 4) != last) return {};
  if (part.empty() || part.find('&') != std::string_view::npos) return {};
  return std::string(part);
}

PortEntry DescribeWindowsDevice(const WindowsDevice& device) {
  PortEntry entry;
  entry.devicePath = std::string(serial::kWindowsDevicePrefix) + device.comName;
  entry.comName = device.comName;
  entry.friendlyName = device.friendlyName;
  entry.product = device.description;
  entry.manufacturer = device.manufacturer;
  UsbIds ids = UsbIdsOf(device.hardwareId);
  if (ids.vendorId.empty()) ids = UsbIdsOf(device.instanceId);
  entry.vendorId = ids.vendorId;
  entry.productId = ids.productId;
  entry.serialNumber = UsbSerialNumberOf(device.instanceId);
  entry.driver = device.service;
  const bool onUsb = !ids.vendorId.empty() || StartsWithLetters(device.instanceId, "USB\\");
  if (device.service.size() == 6 && StartsWithLetters(device.service, "usbser"))
    entry.kind = PortKind::Acm;
  else
    entry.kind = onUsb ? PortKind::Usb : PortKind::Uart;
  return entry;
}

std::vector<PortEntry> ListPorts() {
  std::vector<PortEntry> entries;
  std::set<std::string> seen;  // device paths: a port may be in both sources
  for (const DeviceSource& source : kSources) {
    const HDEVINFO found = ::SetupDiGetClassDevsW(source.guid, nullptr, nullptr, source.flags);
    if (found == INVALID_HANDLE_VALUE) continue;
    const DeviceList list(found);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; ::SetupDiEnumDeviceInfo(list.get(), index, &device); ++index) {
      const WindowsDevice texts = ReadDevice(list.get(), device);
      if (!StartsWithLetters(texts.comName, "COM")) continue;
      PortEntry entry = DescribeWindowsDevice(texts);
      if (seen.insert(entry.devicePath).second) entries.push_back(std::move(entry));
    }
  }
  return SortedByDevicePath(std::move(entries));
}

}  // namespace brannoc::ports
