// The system's file-open dialog: a modal chooser whose FileName, while it is open, is the path
// currently selected in it.
#pragma once

#include <windows.h>

#include <string>

namespace brannoc::win32 {

class OpenDialog {
 public:
  // `filter` holds "Name|pattern" pairs separated by "|"; `defaultExt` is passed on to the dialog
  // as the suffix for a name typed without one.
  OpenDialog(std::wstring filter, std::wstring defaultExt);

  // Shows the dialog modally over `owner`, starting at FileName. True when a file was confirmed;
  // FileName then holds its full path. Cancel leaves FileName as it was.
  bool Execute(HWND owner);

  // The confirmed path; while the dialog is open, the path currently selected in it ("" if none).
  const std::wstring& FileName() const { return open_ ? selected_ : fileName_; }

 private:
  static UINT_PTR CALLBACK Hook(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

  std::wstring filter_;  // the dialog's form: "Name\0pattern\0...\0\0"
  std::wstring defaultExt_;
  std::wstring fileName_;
  std::wstring selected_;
  bool open_ = false;
};

}  // namespace brannoc::win32
