#include "platform/ports/port_list.h"

#include <libudev.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

namespace brannoc::ports {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kByIdFolder = "/dev/serial/by-id/";

std::string TrimEnd(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// Whether `path` is `folder` or lies inside it (both absolute and normal).
bool IsWithin(const fs::path& path, const fs::path& folder) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first ==
         folder.end();
}

// SysfsNode and UdevNode are two views of one device of the kernel's device tree with the same
// members, so that one DescribeTty serves both: Name, Attr (an attribute file), Subsystem and
// Driver (the names their links lead to), Parent, Device (where a tty's `device` link leads),
// DevNode, Links (the device's /dev links) and Property (udev's records about it).

// One device as sysfs shows it under a root folder.
class SysfsNode {
 public:
  // `dir` is the device's folder (links resolved); `devices` is root/sys/devices, above which the
  // parent walk stops; `links` maps device paths to their by-id names.
  SysfsNode(fs::path dir, const fs::path* devices,
            const std::map<std::string, std::vector<std::string>>* links)
      : dir_(std::move(dir)), devices_(devices), links_(links) {}

  std::string Name() const { return dir_.filename().string(); }

  // The attribute file `name` without its trailing newline; nullopt when there is none. Reading
  // an attribute asks the driver about its state, it does not open the device node.
  std::optional<std::string> Attr(const char* name) const {
    std::ifstream file(dir_ / name);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return TrimEnd(text.str());
  }

  std::string Subsystem() const { return LinkName("subsystem"); }
  std::string Driver() const { return LinkName("driver"); }

  std::optional<SysfsNode> Parent() const {
    const fs::path up = dir_.parent_path();
    if (up == *devices_ || !IsWithin(up, *devices_)) return std::nullopt;
    return SysfsNode(up, devices_, links_);
  }

  // The hardware a tty belongs to: where its `device` link leads.
  std::optional<SysfsNode> Device() const {
    std::error_code error;
    const fs::path target = fs::canonical(dir_ / "device", error);
    if (error || !IsWithin(target, *devices_)) return std::nullopt;
    return SysfsNode(target, devices_, links_);
  }

  std::string DevNode() const {
    std::istringstream uevent(Attr("uevent").value_or(""));
    for (std::string line; std::getline(uevent, line);)
      if (line.starts_with("DEVNAME=")) return "/dev/" + line.substr(8);
    return "/dev/" + Name();
  }

  std::vector<std::string> Links() const {
    const auto found = links_->find(DevNode());
    return found == links_->end() ? std::vector<std::string>{} : found->second;
  }

  // Sysfs keeps no udev records.
  std::optional<std::string> Property(const char*) const { return std::nullopt; }

 private:
  std::string LinkName(const char* link) const {
    std::error_code error;
    const fs::path target = fs::read_symlink(dir_ / link, error);
    return error ? std::string() : target.filename().string();
  }

  fs::path dir_;
  const fs::path* devices_;
  const std::map<std::string, std::vector<std::string>>* links_;
};

// One device as libudev shows it. The node does not own the device: parents belong to their
// child, and the tty itself to the caller.
class UdevNode {
 public:
  explicit UdevNode(udev_device* device) : device_(device) {}

  std::string Name() const { return Text(udev_device_get_sysname(device_)); }

  std::optional<std::string> Attr(const char* name) const {
    const char* value = udev_device_get_sysattr_value(device_, name);
    return value ? std::optional<std::string>(TrimEnd(value)) : std::nullopt;
  }

  std::string Subsystem() const { return Text(udev_device_get_subsystem(device_)); }
  std::string Driver() const { return Text(udev_device_get_driver(device_)); }

  std::optional<UdevNode> Parent() const {
    udev_device* parent = udev_device_get_parent(device_);
    return parent ? std::optional<UdevNode>(UdevNode(parent)) : std::nullopt;
  }

  // The hardware a tty belongs to: libudev's parent of a tty with a `device` link is where that
  // link leads. The link is the test, as in sysfs, whatever parent libudev finds without it.
  std::optional<UdevNode> Device() const {
    struct stat link {};
    const std::string path = Text(udev_device_get_syspath(device_)) + "/device";
    if (::lstat(path.c_str(), &link) != 0) return std::nullopt;
    return Parent();
  }

  std::string DevNode() const {
    const char* node = udev_device_get_devnode(device_);
    return node ? std::string(node) : "/dev/" + Name();
  }

  std::vector<std::string> Links() const {
    std::vector<std::string> links;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_device_get_devlinks_list_entry(device_)) {
      links.push_back(Text(udev_list_entry_get_name(entry)));
    }
    return links;
  }

  std::optional<std::string> Property(const char* name) const {
    const char* value = udev_device_get_property_value(device_, name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

 private:
  static std::string Text(const char* text) { return text ? std::string(text) : std::string(); }

  udev_device* device_;
};

// The driver of the hardware: the first driver found from `device` upwards that is not one of
// the serial-base bus, whose "port" and "ctrl" drivers sit above every serial-core port since
// Linux 6.5 and say nothing about the hardware.
template <class Node>
std::string HardwareDriver(const Node& device) {
  for (std::optional<Node> node = device; node; node = node->Parent()) {
    std::string driver = node->Driver();
    if (!driver.empty() && node->Subsystem() != "serial-base") return driver;
  }
  return {};
}

// The USB device `device` belongs to: the first one upwards with vendor and product IDs.
template <class Node>
std::optional<Node> UsbDevice(const Node& device) {
  for (std::optional<Node> node = device; node; node = node->Parent())
    if (node->Attr("idVendor") && node->Attr("idProduct")) return node;
  return std::nullopt;
}

// A serial-core port has a UART behind it unless its type is 0, PORT_UNKNOWN.
template <class Node>
bool HasUart(const Node& tty) {
  const std::optional<std::string> type = tty.Attr("type");
  return type && !type->empty() && *type != "0";
}

template <class Node>
std::optional<PortEntry> DescribeTty(const Node& tty) {
  const std::optional<Node> device = tty.Device();
  if (!device) return std::nullopt;  // a virtual console, a pty, ...

  PortEntry entry;
  const std::string name = tty.Name();
  if (const std::optional<Node> usb = UsbDevice(*device)) {
    entry.kind = name.starts_with("ttyACM") ? PortKind::Acm : PortKind::Usb;
    entry.vendorId = usb->Attr("idVendor").value_or("");
    entry.productId = usb->Attr("idProduct").value_or("");
    entry.product = usb->Attr("product").value_or("");
    entry.manufacturer = usb->Attr("manufacturer").value_or("");
    entry.serialNumber = usb->Attr("serial").value_or("");
  } else if (HasUart(tty)) {
    entry.kind = PortKind::Uart;
  } else {
    return std::nullopt;
  }
  // Names from the hardware database, where udev has records, for devices that give none.
  if (entry.product.empty()) entry.product = tty.Property("ID_MODEL_FROM_DATABASE").value_or("");
  if (entry.manufacturer.empty())
    entry.manufacturer = tty.Property("ID_VENDOR_FROM_DATABASE").value_or("");

  entry.devicePath = tty.DevNode();
  std::vector<std::string> links = tty.Links();
  std::sort(links.begin(), links.end());
  const auto byId = std::find_if(links.begin(), links.end(), [](const std::string& link) {
    return link.starts_with(kByIdFolder);
  });
  if (byId != links.end()) entry.byIdPath = *byId;
  entry.driver = HardwareDriver(*device);
  entry.console = tty.Attr("console").value_or("") == "Y";
  return entry;
}

// The by-id links under `root`, as device path -> link paths, both as on the machine.
std::map<std::string, std::vector<std::string>> ByIdLinks(const fs::path& root) {
  std::map<std::string, std::vector<std::string>> links;
  const fs::path folder = root / kByIdFolder.substr(1);
  std::error_code error;
  for (const auto& link : fs::directory_iterator(folder, error)) {
    std::error_code linkError;
    const fs::path target = fs::read_symlink(link.path(), linkError);
    if (linkError) continue;
    const fs::path resolved =
        target.is_absolute() ? root / target.relative_path() : (folder / target).lexically_normal();
    const fs::path device = fs::path("/") / resolved.lexically_relative(root);
    links[device.string()].push_back(std::string(kByIdFolder) + link.path().filename().string());
  }
  return links;
}

struct UdevDeleter {
  void operator()(udev* context) const { udev_unref(context); }
  void operator()(udev_enumerate* enumeration) const { udev_enumerate_unref(enumeration); }
  void operator()(udev_device* device) const { udev_device_unref(device); }
};

}  // namespace

std::vector<PortEntry> ListPortsFromSysfs(const fs::path& root) {
  std::error_code error;
  const fs::path base = fs::canonical(root, error);
  if (error) return {};
  const fs::path devices = base / "sys/devices";
  const auto links = ByIdLinks(base);

  std::vector<PortEntry> entries;
  for (const auto& tty : fs::directory_iterator(base / "sys/class/tty", error)) {
    std::error_code ttyError;
    const fs::path dir = fs::canonical(tty.path(), ttyError);
    if (ttyError) continue;
    if (auto entry = DescribeTty(SysfsNode(dir, &devices, &links))) entries.push_back(*entry);
  }
  return SortedByDevicePath(std::move(entries));
}

std::vector<PortEntry> ListPorts() {
  const std::unique_ptr<udev, UdevDeleter> context(udev_new());
  if (!context) return ListPortsFromSysfs("/");
  const std::unique_ptr<udev_enumerate, UdevDeleter> enumeration(udev_enumerate_new(context.get()));
  if (!enumeration || udev_enumerate_add_match_subsystem(enumeration.get(), "tty") < 0 ||
      udev_enumerate_scan_devices(enumeration.get()) < 0)
    return ListPortsFromSysfs("/");

  std::vector<PortEntry> entries;
  udev_list_entry* item;
  udev_list_entry_foreach(item, udev_enumerate_get_list_entry(enumeration.get())) {
    const std::unique_ptr<udev_device, UdevDeleter> device(
        udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(item)));
    if (!device) continue;  // gone since the scan
    if (auto entry = DescribeTty(UdevNode(device.get()))) entries.push_back(*entry);
  }
  return SortedByDevicePath(std::move(entries));
}

}  // namespace brannoc::ports
