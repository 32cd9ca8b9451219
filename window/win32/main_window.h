// The program's one window with Windows' own controls: built from the form's description, its
// events forwarded to the window's behaviour, the send timer on SetTimer, outcomes from the port
// worker arriving as window messages.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

// The core's headers first: windows.h #defines names (INVALID_HANDLE_VALUE, NOPARITY, ...) that
// would otherwise rewrite their constants. Kept out of the formatter's include sorting for that.
// clang-format off
#include "platform/serial/serial_api.h"
#include "window/form.h"
#include "window/form_behaviour.h"
#include "window/port_items.h"

#include <windows.h>

#include "platform/win32/exception_display.h"
#include "platform/win32/open_dialog.h"
#include "platform/win32/timer.h"
// clang-format on

namespace brannoc::win32 {

class MainWindow final : private FormView {
 public:
  // Creates the window (hidden) with its controls and starts the send timer. Throws
  // EOutOfResources when the timer cannot be started, and Exception when the window cannot be made.
  // Sends through `api`, which must outlive the window.
  MainWindow(HINSTANCE instance, ExceptionDisplay& display, serial::SerialApi& api);
  // Ends a write in flight, waiting for the port worker, and destroys the window if it is still
  // there.
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  HWND Handle() const { return window_; }

  // Takes the keys the form moves through its controls with: Tab and Shift+Tab along the tab order,
  // the arrow keys within a radio group. True when `message` was one of them and is handled.
  bool TakeFormKey(const MSG& message);

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Receive(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  // Building, and building again at a new DPI.
  void CreateControls();
  HWND CreateControl(const form::Control& control, int id);
  void CreateStatusTip();
  void ApplyDpi();
  void PlaceControls();
  void FitComboHeight(HWND box, int height);
  int Scale(int pixels) const;

  // Events.
  void Command(int id, int code, HWND control);
  void SelectRadio(HWND button);
  void RefreshPortItems();
  void CreatePortTip();
  // The port list's item under the mouse: its tooltip says what is known of it.
  static LRESULT CALLBACK PortListHook(HWND list, UINT message, WPARAM wParam, LPARAM lParam,
                                       UINT_PTR id, DWORD_PTR self);
  void ShowPortTip(int item);
  void SetTip(HWND tip, HWND tool, std::wstring& text);
  void DrawStatusLine(const DRAWITEMSTRUCT& item);
  void ShowContextMenu(POINT at);
  void ShowAbout();
  void Close();

  // Keyboard.
  std::vector<HWND> TabStops() const;
  HWND FocusedControl() const;
  const std::vector<HWND>* RadioGroupOf(HWND button) const;

  HWND Control(form::Id id) const { return controls_[static_cast<std::size_t>(id)]; }
  const form::Control* Describe(HWND control) const;

  // FormView
  std::string Text(form::Id control) const override;
  void SetText(form::Id control, const std::string& text) override;
  int SelectedItem(form::Id group) const override;
  void SetInterval(std::uint32_t milliseconds) override;
  std::string DecimalSeparator() const override { return separator_; }
  bool ChooseFile() override;
  std::string FileName() const override;
  bool ShowingException() const override { return display_.Showing(); }
  void PostOutcome(const TickOutcome& outcome) override;
  void StatusChanged() override;

  ExceptionDisplay& display_;
  HWND window_ = nullptr;
  std::array<HWND, form::kControlCount> controls_{};
  std::vector<HWND> rateButtons_;  // the form's own radio buttons of the rate group
  std::vector<HWND> formatItems_;  // the format group's buttons
  HWND lastFocus_ = nullptr;
  HWND statusTip_ = nullptr;
  std::wstring statusTipText_;
  std::vector<PortItem> portItems_;  // as the port box's list was last read
  HWND portList_ = nullptr;          // the port box's dropped-down list
  HWND portTip_ = nullptr;
  std::wstring portTipText_;
  int portTipItem_ = -1;
  HFONT font_ = nullptr;
  UINT dpi_ = 96;
  std::string separator_;
  std::unique_ptr<WindowTimer> timer_;
  OpenDialog dialog_;
  // Last: destroyed first, so no outcome is posted to a window being taken apart.
  std::unique_ptr<FormBehaviour> behaviour_;
};

}  // namespace brannoc::win32
