/*
 * Stands in for the pseudo-terminal pair on a system that has none. The constructor throws with
 * the refusal text, so no object comes out of it, and the remaining members only give neutral
 * answers: nothing unread, nothing claimed, nothing to close.
 */
#include <cerrno>
#include <system_error>

#include "platform/serial/virtual_line.h"

namespace brannoc::serial {

std::string VirtualLineRefusal() {
  return "--virtual makes a pseudo-terminal, which Windows has not: give the COM port to use, such "
         "as COM5, and a null-modem pair (or a virtual pair of COM ports) to join it to the other "
         "program";
}

std::filesystem::path DefaultLineFolder(const serial::EnvironmentLookup&) {
  return {};
}

VirtualLine::VirtualLine(const std::filesystem::path&, const std::optional<std::string>&) {
  throw std::system_error(ENOTSUP, std::generic_category(), VirtualLineRefusal());
}

VirtualLine::~VirtualLine() = default;

// A negative value is what VirtualPorts::CreateFileA takes as a failed copy.
int VirtualLine::NearEndCopy() const {
  return -1;
}
void VirtualLine::HangUpCopy(int) {}
std::size_t VirtualLine::UnreadAtFarEnd() const {
  return 0;
}
void VirtualLine::DiscardUnreadAtFarEnd() {}
void VirtualLine::Unplug() {}
void VirtualLine::Plug() {}
void VirtualLine::OpenPair() {}
void VirtualLine::ClearIfLeftOver(const std::string&) {}
bool VirtualLine::Claim(const std::string&) {
  return false;
}
void VirtualLine::ClosePair() {}

}  // namespace brannoc::serial
