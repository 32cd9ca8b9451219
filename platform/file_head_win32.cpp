#include <fstream>
#include <iterator>

#include "platform/file_head.h"

namespace brannoc {

std::optional<std::string> ReadFileHead(const std::string& path, std::size_t limit) {
  if (path.empty()) return std::nullopt;
  // Windows refuses to open a directory as a stream, and its pipes and devices are not reached
  // through plain paths that a file dialog returns, so a buffered stream is enough here.
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file.is_open()) return std::nullopt;
  std::string head;
  head.reserve(limit);
  std::istreambuf_iterator<char> in(file), end;
  for (; in != end && head.size() < limit; ++in) head.push_back(*in);
  return head;
}

}  // namespace brannoc
