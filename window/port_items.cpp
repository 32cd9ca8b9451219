#include "window/port_items.h"

#include "window/form.h"

namespace brannoc {

std::vector<PortItem> PortItems() {
  std::vector<PortItem> items;
  for (const std::string_view com : form::kPortItems)
    items.push_back({std::string(com), "COM" + std::string(com)});
  for (PortItem& item : SystemPortItems()) items.push_back(std::move(item));
  return items;
}

}  // namespace brannoc
