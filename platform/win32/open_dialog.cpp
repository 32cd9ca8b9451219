#include "platform/win32/open_dialog.h"

#include <commdlg.h>

#include <vector>

namespace brannoc::win32 {

OpenDialog::OpenDialog(std::wstring filter, std::wstring defaultExt)
    : filter_(std::move(filter)), defaultExt_(std::move(defaultExt)) {
  for (wchar_t& c : filter_)
    if (c == L'|') c = L'\0';
  filter_.append(2, L'\0');
}

bool OpenDialog::Execute(HWND owner) {
  std::vector<wchar_t> path(32768, L'\0');  // the longest path Windows has
  fileName_.copy(path.data(), path.size() - 1);
  OPENFILENAMEW dialog = {};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = owner;
  dialog.lpstrFilter = filter_.c_str();
  dialog.lpstrFile = path.data();
  dialog.nMaxFile = static_cast<DWORD>(path.size());
  dialog.lpstrDefExt = defaultExt_.c_str();
  // The hook follows the selection, so that a tick while the dialog is open sends what is chosen
  // there.
  dialog.Flags = OFN_EXPLORER | OFN_ENABLEHOOK | OFN_ENABLESIZING | OFN_HIDEREADONLY;
  dialog.lpfnHook = &OpenDialog::Hook;
  dialog.lCustData = reinterpret_cast<LPARAM>(this);
  selected_.clear();
  open_ = true;
  const bool confirmed = ::GetOpenFileNameW(&dialog) != FALSE;
  open_ = false;
  if (confirmed) fileName_ = path.data();
  return confirmed;
}

UINT_PTR CALLBACK OpenDialog::Hook(HWND dialog, UINT message, WPARAM, LPARAM lParam) {
  // The hook's dialog is a child of the real one; its parent answers the CDM_ messages.
  if (message == WM_INITDIALOG) {
    ::SetWindowLongPtrW(dialog, GWLP_USERDATA, reinterpret_cast<OPENFILENAMEW*>(lParam)->lCustData);
    return 0;
  }
  if (message != WM_NOTIFY) return 0;
  auto* self = reinterpret_cast<OpenDialog*>(::GetWindowLongPtrW(dialog, GWLP_USERDATA));
  const auto* notify = reinterpret_cast<const OFNOTIFYW*>(lParam);
  if (self && notify->hdr.code == CDN_SELCHANGE) {
    wchar_t path[MAX_PATH * 4] = {};
    const LRESULT length =
        ::SendMessageW(::GetParent(dialog), CDM_GETFILEPATH, sizeof path / sizeof path[0],
                       reinterpret_cast<LPARAM>(path));
    self->selected_ = length > 0 ? path : L"";
  }
  return 0;
}

}  // namespace brannoc::win32
