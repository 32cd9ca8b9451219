// Looks at a running brannoc.exe from outside, as a screen reader would, for the Wine test that
// drives it with the mouse and keys (window_under_wine.py). It never calls into the program: it
// reads windows' rectangles, texts and check marks. Usage:
//   window_probe.exe layout   the client area's place on the screen, every control's rectangle
//                             checked against the form's description at 96 DPI, and the sample
//                             messages' bytes; exit status 1 on any fault
//   window_probe.exe box      waits for the exception display's box; prints its text
//   window_probe.exe checked  prints which format item is checked, asking the window's thread
//                             with a one-second limit (a frozen window answers nothing)
//   window_probe.exe text N   prints the text of control N (its index in the form's description)
//                             in UTF-8, as the window holds it
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "transmit/messages.h"
#include "window/form.h"

namespace {

using namespace brannoc;

constexpr wchar_t kClassName[] = L"BrannocWindow";
constexpr int kFirstControlId = 100;
constexpr int kFirstItemId = 200;

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length,
                        nullptr, nullptr);
  return text;
}

template <typename Find>
auto WaitFor(Find find, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    auto found = find();
    if (found || std::chrono::steady_clock::now() > until) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

HWND MainWindow() {
  return WaitFor([] { return ::FindWindowW(kClassName, nullptr); }, 60);
}

// A child's rectangle in its parent's client coordinates.
form::Rect RectOf(HWND parent, HWND child) {
  RECT r = {};
  ::GetWindowRect(child, &r);
  ::MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

void Print(const char* what, int index, const form::Rect& r) {
  std::printf("%s %d %d %d %d %d\n", what, index, r.left, r.top, r.width, r.height);
}

int Layout() {
  HWND window = MainWindow();
  if (!window || !WaitFor([&] { return ::IsWindowVisible(window) != FALSE; }, 30)) {
    std::printf("FAULT the window did not appear\n");
    return 1;
  }
  int faults = 0;
  POINT origin = {0, 0};
  ::ClientToScreen(window, &origin);
  RECT client = {};
  ::GetClientRect(window, &client);
  std::printf("CLIENT %ld %ld %ld %ld\n", origin.x, origin.y, client.right, client.bottom);
  if (client.right != form::kClientSize.width || client.bottom != form::kClientSize.height) {
    std::printf("FAULT client area %ldx%ld\n", client.right, client.bottom);
    ++faults;
  }
  for (const form::Control& control : form::kControls) {
    const int index = static_cast<int>(control.id);
    HWND child = ::GetDlgItem(window, kFirstControlId + index);
    if (!child) {
      std::printf("FAULT control %d missing\n", index);
      ++faults;
      continue;
    }
    const form::Rect at = RectOf(window, child);
    Print("CONTROL", index, at);
    // Labels size themselves to their captions: only their place is described.
    const bool matches = control.kind == form::Kind::Label
                             ? at.left == control.rect.left && at.top == control.rect.top
                             : at == control.rect;
    if (!matches) {
      std::printf("FAULT control %d at %d,%d %dx%d, described %d,%d %dx%d\n", index, at.left,
                  at.top, at.width, at.height, control.rect.left, control.rect.top,
                  control.rect.width, control.rect.height);
      ++faults;
    }
    if (control.kind == form::Kind::RadioGroup) {
      for (std::size_t i = 0; i < control.items.size(); ++i) {
        HWND item = ::GetDlgItem(window, kFirstItemId + static_cast<int>(i));
        const form::Rect itemAt = item ? RectOf(window, item) : form::Rect{};
        Print("ITEM", static_cast<int>(i), itemAt);
        const bool inside =
            item && itemAt.left >= control.rect.left && itemAt.Right() <= control.rect.Right() &&
            itemAt.top >= control.rect.top && itemAt.Bottom() <= control.rect.Bottom();
        if (!inside) {
          std::printf("FAULT format item %zu outside its group\n", i);
          ++faults;
        }
      }
    }
  }
  for (std::size_t i = 0; i < SampleMessages().size(); ++i) {
    std::printf("MESSAGE %zu ", i);
    for (const unsigned char byte : SampleMessageBytes(SampleMessages()[i]))
      std::printf("%02x", byte);
    std::printf("\n");
  }
  return faults ? 1 : 0;
}

// The exception display's box: a dialog owned by the window, captioned "Brannoc". Its text is the
// static control with id 0xFFFF, as in every message box.
int Box() {
  HWND window = MainWindow();
  HWND box = WaitFor(
      [&]() -> HWND {
        HWND found = ::FindWindowW(L"#32770", L"Brannoc");
        return found && ::GetWindow(found, GW_OWNER) == window ? found : nullptr;
      },
      20);
  if (!box) {
    std::printf("NOBOX\n");
    return 1;
  }
  wchar_t text[512] = {};
  ::GetDlgItemTextW(box, 0xFFFF, text, 512);
  std::printf("BOX %s\n", Utf8(text).c_str());
  return 0;
}

int Checked() {
  HWND window = MainWindow();
  for (int i = 0; i < 4; ++i) {
    DWORD_PTR state = 0;
    HWND item = ::GetDlgItem(window, kFirstItemId + i);
    if (!::SendMessageTimeoutW(item, BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, 1000, &state)) {
      std::printf("NOANSWER\n");
      return 1;
    }
    if (state == BST_CHECKED) std::printf("CHECKED %d\n", i);
  }
  return 0;
}

// WM_GETTEXT, not GetWindowTextW: for another process's window that gives only the text the
// system keeps for it, not an edit's contents.
int Text(int index) {
  HWND control = ::GetDlgItem(MainWindow(), kFirstControlId + index);
  DWORD_PTR length = 0;
  if (!control ||
      !::SendMessageTimeoutW(control, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 1000, &length)) {
    std::printf("NOANSWER\n");
    return 1;
  }
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  ::SendMessageTimeoutW(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                        SMTO_ABORTIFHUNG, 1000, &copied);
  text.resize(copied);
  std::printf("TEXT %s\n", Utf8(text).c_str());
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string command = argc > 1 ? argv[1] : "";
  int status = 2;
  if (command == "layout") status = Layout();
  if (command == "box") status = Box();
  if (command == "checked") status = Checked();
  if (command == "text" && argc > 2) status = Text(std::atoi(argv[2]));
  std::fflush(stdout);
  return status;
}
