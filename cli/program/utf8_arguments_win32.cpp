// clang-format off
#include "platform/windows_header.h"
#include <shellapi.h>
// clang-format on

#include <memory>

#include "cli/program/utf8_arguments.h"
#include "platform/win32/text.h"

namespace brannoc::cli {
namespace {

struct LocalFreeing {
  void operator()(LPWSTR* list) const { ::LocalFree(list); }
};

// The command line split by Windows' own rules (quotes, and backslashes before a quote), which
// the C runtime follows for main's argv too: the same arguments, without the ANSI code page's loss.
std::vector<std::string> CommandLineArguments(int argc, const char* const* argv) {
  int count = 0;
  const std::unique_ptr<LPWSTR, LocalFreeing> wide(
      ::CommandLineToArgvW(::GetCommandLineW(), &count));
  // It fails only when the system is out of memory: main's arguments are better than none.
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) texts.push_back(win32::Utf8(wide.get()[i]));
  return texts;
}

}  // namespace

Utf8Arguments::Utf8Arguments(int argc, const char* const* argv)
    : Utf8Arguments(CommandLineArguments(argc, argv)) {}

}  // namespace brannoc::cli
