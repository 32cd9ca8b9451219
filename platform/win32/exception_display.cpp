#include "platform/win32/exception_display.h"

#include "platform/exception_report.h"
#include "platform/win32/text.h"

namespace brannoc::win32 {
namespace {

std::wstring ModuleName() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path);
  const auto slash = name.find_last_of(L"\\/");
  return slash == std::wstring::npos ? name : name.substr(slash + 1);
}

}  // namespace

void ExceptionDisplay::Handle(std::exception_ptr error) {
  if (!error) return;
  // Ends a drag or a dropped-down list before the box takes over the input.
  ::ReleaseCapture();
  if (const std::optional<ExceptionReport> report =
          ReportOf(error, Utf8(title_), Utf8(ModuleName())))
    Present(Wide(report->caption), Wide(report->text));
}

void ExceptionDisplay::Show(const Exception& error) {
  Present(title_, Wide(WithFullStop(error.Message())));
}

// A box owned by the window disables it while open and gives the activation back when it closes.
void ExceptionDisplay::Present(const std::wstring& caption, const std::wstring& text) {
  ++showing_;
  ::MessageBoxW(owner_, text.c_str(), caption.c_str(), MB_OK | MB_ICONSTOP);
  --showing_;
}

}  // namespace brannoc::win32
