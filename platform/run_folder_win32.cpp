/*
 * Refuses every run folder: the constructor always throws ENOTSUP with VirtualLineRefusal's words,
 * so no RunFolder object ever exists here.
 */
#include <cerrno>
#include <system_error>

#include "platform/run_folder.h"
#include "platform/serial/virtual_line.h"

namespace brannoc {

RunFolder::RunFolder(const std::optional<std::filesystem::path>&,
                     const serial::EnvironmentLookup&) {
  throw std::system_error(ENOTSUP, std::generic_category(), serial::VirtualLineRefusal());
}

RunFolder::~RunFolder() = default;

}  // namespace brannoc
