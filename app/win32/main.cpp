// The program entry on Windows: --help and --version, then the one window and the message loop.
// The window's header first: it brings windows.h in after the core's serial header. Kept out of
// the formatter's include sorting for that.
// clang-format off
#include "window/win32/main_window.h"

#include <commctrl.h>
#include <shellapi.h>
// clang-format on

#include <memory>
#include <optional>
#include <string>

#include "brannoc/version.h"
#include "platform/serial/serial_api.h"
#include "platform/win32/exception_display.h"
#include "platform/win32/text.h"

namespace {

// Writes `text` where the program was started from: its standard output when it has one (a pipe,
// a file, Wine's terminal), else the console of the process that started it. A program built for
// the window subsystem gets no console of its own, so without this nothing would be seen.
void WriteOut(const std::string& text) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) {
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
    out = ::CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                        nullptr);
    if (out == INVALID_HANDLE_VALUE) return;
  }
  DWORD written = 0;
  ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Answers --help and --version; other arguments are ignored. Returns the exit status when the
// program ends here, nullopt to go on.
std::optional<int> AnswerInfoOptions() {
  int count = 0;
  LPWSTR* arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::optional<int> status;
  for (int i = 1; i < count && !status; ++i) {
    const std::wstring argument = arguments[i];
    if (argument == L"--version" || argument == L"-v") {
      WriteOut(BRANNOC_NAME " " BRANNOC_VERSION "\n");
      status = 0;
    } else if (argument == L"--help" || argument == L"-h") {
      WriteOut("Usage: brannoc.exe [--help] [--version]\n" BRANNOC_DESCRIPTION
               ".\n\n"
               "  -h, --help     Displays this help and ends.\n"
               "  -v, --version  Displays the version and ends.\n");
      status = 0;
    }
  }
  ::LocalFree(arguments);
  return status;
}

// Ends the process `milliseconds` from now, whatever it is doing then, with exit status 0.
// Closing the window ends a write in flight, but Wine does not end a synchronous WriteFile on a
// serial port from another thread (CancelIoEx leaves it running until its write time-out), so the
// program waits no longer than this for the port worker; the system closes the port with the
// process.
void EndWithin(DWORD milliseconds) {
  ::CreateThread(
      nullptr, 0,
      [](LPVOID wait) -> DWORD {
        ::Sleep(static_cast<DWORD>(reinterpret_cast<UINT_PTR>(wait)));
        ::TerminateProcess(::GetCurrentProcess(), 0);
        return 0;
      },
      reinterpret_cast<LPVOID>(static_cast<UINT_PTR>(milliseconds)), 0, nullptr);
}

int RunMessageLoop(brannoc::win32::MainWindow& window) {
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (window.TakeFormKey(message)) continue;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  if (const std::optional<int> status = AnswerInfoOptions()) return *status;
  const INITCOMMONCONTROLSEX controls = {sizeof(INITCOMMONCONTROLSEX),
                                         ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
  ::InitCommonControlsEx(&controls);
  brannoc::win32::ExceptionDisplay display(brannoc::win32::Wide(BRANNOC_NAME));
  // The one serial backend, made before the window that sends through it and freed after it.
  const std::unique_ptr<brannoc::serial::SerialApi> serial = brannoc::serial::MakeSystemSerialApi();
  try {
    brannoc::win32::MainWindow window(instance, display, *serial);
    ::ShowWindow(window.Handle(), show);
    ::UpdateWindow(window.Handle());
    RunMessageLoop(window);
    EndWithin(500);
  } catch (const brannoc::Exception& error) {
    display.Show(error);
  }
  return 0;
}
