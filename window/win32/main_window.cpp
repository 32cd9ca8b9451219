#include "window/win32/main_window.h"

#include <commctrl.h>
#include <windowsx.h>

#include <algorithm>

#include "platform/sysutils.h"
#include "platform/win32/decimal_separator.h"
#include "platform/win32/text.h"

namespace brannoc::win32 {
namespace {

constexpr wchar_t kClassName[] = L"BrannocWindow";
constexpr UINT_PTR kSendTimer = 1;
// A finished tick's outcome from the port worker; lParam owns a TickOutcome.
constexpr UINT kOutcomeMessage = WM_APP + 1;
constexpr UINT kAboutCommand = 1;
// Child window ids: the form's controls from 100 on, the format group's buttons from 200 on.
constexpr int kFirstControlId = 100;
constexpr int kFirstItemId = 200;
// How far a combo box's list drops below its field.
constexpr int kDropHeight = 160;
// A radio button's height inside a radio group.
constexpr int kItemHeight = 17;

constexpr DWORD kWindowStyle =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_THICKFRAME;

// The DPI of a window, through GetDpiForWindow where the system has it (Windows 10 1607 and
// Wine), else the screen's.
UINT DpiOf(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto getDpi = reinterpret_cast<GetDpiForWindowFn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (getDpi) {
    if (const UINT dpi = getDpi(window)) return dpi;
  }
  HDC screen = ::GetDC(nullptr);
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

// The first of the form's font families this system has.
std::wstring FontFamily() {
  HDC screen = ::GetDC(nullptr);
  std::wstring chosen;
  for (const std::string_view family : form::kFontFamilies) {
    LOGFONTW wanted = {};
    wanted.lfCharSet = DEFAULT_CHARSET;
    const std::wstring name = Wide(family);
    name.copy(wanted.lfFaceName, LF_FACESIZE - 1);
    bool found = false;
    ::EnumFontFamiliesExW(
        screen, &wanted,
        [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) -> int {
          *reinterpret_cast<bool*>(found) = true;
          return 0;
        },
        reinterpret_cast<LPARAM>(&found), 0);
    if (found) {
      chosen = name;
      break;
    }
  }
  ::ReleaseDC(nullptr, screen);
  return chosen.empty() ? L"MS Shell Dlg 2" : chosen;
}

// The window class of each kind of control, and its styles.
struct ControlClass {
  const wchar_t* name;
  DWORD style;
  DWORD extendedStyle;
};

ControlClass ClassOf(form::Kind kind) {
  switch (kind) {
    case form::Kind::Label:
      return {WC_STATICW, SS_LEFT | SS_NOPREFIX, 0};
    case form::Kind::ComboBox:
      return {WC_COMBOBOXW, CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL | WS_TABSTOP, 0};
    case form::Kind::Frame:
    case form::Kind::RadioGroup:
      return {WC_BUTTONW, BS_GROUPBOX, 0};
    case form::Kind::RadioButton:
      return {WC_BUTTONW, BS_RADIOBUTTON | WS_TABSTOP, 0};
    case form::Kind::Edit:
      return {WC_EDITW, ES_AUTOHSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE};
    case form::Kind::Button:
      return {WC_BUTTONW, BS_PUSHBUTTON | WS_TABSTOP, 0};
    case form::Kind::StatusLine:
      return {WC_STATICW, SS_OWNERDRAW | SS_NOTIFY, 0};
  }
  return {WC_STATICW, 0, 0};
}

// A tooltip window owned by `owner`; its text breaks at line ends and stays for 30 seconds.
HWND NewTip(HWND owner) {
  HWND tip = ::CreateWindowExW(
      WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
      CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, owner, nullptr, nullptr, nullptr);
  ::SendMessageW(tip, TTM_SETMAXTIPWIDTH, 0, 800);
  ::SendMessageW(tip, TTM_SETDELAYTIME, TTDT_AUTOPOP, 30000);
  return tip;
}

// Makes the whole of `tool` a tool of `tip`; the tip watches the tool's mouse messages itself.
void AddTool(HWND tip, HWND owner, HWND tool) {
  TOOLINFOW info = {};
  info.cbSize = sizeof info;
  info.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  info.hwnd = owner;
  info.uId = reinterpret_cast<UINT_PTR>(tool);
  info.lpszText = const_cast<wchar_t*>(L"");
  ::SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info));
}

bool Checked(HWND button) {
  return ::SendMessageW(button, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

std::wstring WindowText(HWND window) {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(
      ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

}  // namespace

MainWindow::MainWindow(HINSTANCE instance, ExceptionDisplay& display, serial::SerialApi& api)
    : display_(display),
      separator_(ReadDecimalSeparator()),
      dialog_(Wide(form::kOpenFilter), Wide(form::kDefaultExt)) {
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &MainWindow::Procedure;
  windowClass.hInstance = instance;
  windowClass.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
  windowClass.hIconSm = windowClass.hIcon;
  windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = ::GetSysColorBrush(COLOR_BTNFACE);
  windowClass.lpszClassName = kClassName;
  ::RegisterClassExW(&windowClass);

  window_ = ::CreateWindowExW(0, kClassName, Wide(form::kCaption).c_str(), kWindowStyle,
                              form::kLeft, form::kTop, 0, 0, nullptr, nullptr, instance, this);
  if (!window_) throw Exception("The window could not be created");
  display_.SetOwner(window_);
  behaviour_ = std::make_unique<FormBehaviour>(static_cast<FormView&>(*this), api);
  CreateControls();
  CreateStatusTip();
  CreatePortTip();
  ApplyDpi();
  timer_ = std::make_unique<WindowTimer>(window_, kSendTimer);
  timer_->Start(form::kTimerInterval);
}

MainWindow::~MainWindow() {
  behaviour_.reset();
  if (::IsWindow(window_)) ::DestroyWindow(window_);
  // Outcomes posted before the worker ended would be dropped with the window: free them.
  MSG pending;
  while (::PeekMessageW(&pending, nullptr, kOutcomeMessage, kOutcomeMessage, PM_REMOVE))
    delete reinterpret_cast<TickOutcome*>(pending.lParam);
  if (font_) ::DeleteObject(font_);
}

LRESULT CALLBACK MainWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    self->window_ = window;
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<MainWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return ::DefWindowProcW(window, message, wParam, lParam);
  return self->Receive(window, message, wParam, lParam);
}

LRESULT MainWindow::Receive(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      Command(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam));
      return 0;
    case WM_TIMER:
      if (wParam == kSendTimer && timer_ && timer_->Elapsed())
        Dispatch(display_, [this] { behaviour_->SendTimerTick(); });
      return 0;
    case kOutcomeMessage: {
      const std::unique_ptr<TickOutcome> outcome(reinterpret_cast<TickOutcome*>(lParam));
      if (behaviour_) behaviour_->ShowOutcome(*outcome);
      return 0;
    }
    case WM_DRAWITEM:
      DrawStatusLine(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
      return TRUE;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
      // Captions and frames stand on the window's own colour.
      HDC context = reinterpret_cast<HDC>(wParam);
      ::SetBkColor(context, ::GetSysColor(COLOR_BTNFACE));
      ::SetTextColor(context, ::GetSysColor(COLOR_BTNTEXT));
      return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_CONTEXTMENU:
      ShowContextMenu({GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
      return 0;
    case WM_SETTINGCHANGE:
      // The user changed the locale's settings (lParam "intl") or others: read the symbol again.
      separator_ = ReadDecimalSeparator();
      break;
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      ::SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      ApplyDpi();
      return 0;
    }
    case WM_ACTIVATE:
      // The focus goes back where it was when the window is activated again.
      if (LOWORD(wParam) == WA_INACTIVE) {
        lastFocus_ = FocusedControl();
      } else {
        ::SetFocus(lastFocus_ ? lastFocus_ : Control(form::kTabOrder.front()));
      }
      return 0;
    case WM_CLOSE:
      Close();
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

// Creation order is stacking order; every control, the rate buttons included, has the form as
// its parent.
void MainWindow::CreateControls() {
  for (const form::Control& control : form::kControls) {
    HWND created = CreateControl(control, kFirstControlId + static_cast<int>(control.id));
    controls_[static_cast<std::size_t>(control.id)] = created;
    if (control.group == form::Group::Rate) rateButtons_.push_back(created);
    if (control.kind == form::Kind::RadioGroup) {
      for (std::size_t i = 0; i < control.items.size(); ++i) {
        HWND item = ::CreateWindowExW(
            0, WC_BUTTONW, Wide(control.items[i]).c_str(),
            WS_CHILD | WS_VISIBLE | BS_RADIOBUTTON | WS_TABSTOP, 0, 0, 0, 0, window_,
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstItemId + i)), nullptr, nullptr);
        if (static_cast<int>(i) == control.selected)
          ::SendMessageW(item, BM_SETCHECK, BST_CHECKED, 0);
        formatItems_.push_back(item);
      }
    }
  }
}

HWND MainWindow::CreateControl(const form::Control& control, int id) {
  const ControlClass kind = ClassOf(control.kind);
  const bool captioned = control.kind != form::Kind::ComboBox && control.kind != form::Kind::Edit;
  const std::wstring text = Wide(captioned ? control.caption : control.text);
  HWND created = ::CreateWindowExW(
      kind.extendedStyle, kind.name, text.c_str(), WS_CHILD | WS_VISIBLE | kind.style, 0, 0, 0, 0,
      window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
  if (control.kind == form::Kind::ComboBox) {
    for (const std::string_view item : control.items)
      ::SendMessageW(created, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(item).c_str()));
    ::SetWindowTextW(created, text.c_str());
  }
  if (control.checked) ::SendMessageW(created, BM_SETCHECK, BST_CHECKED, 0);
  return created;
}

// The status line's tooltip holds the latest outcomes, one a line.
void MainWindow::CreateStatusTip() {
  statusTip_ = NewTip(window_);
  AddTool(statusTip_, window_, Control(form::Id::StatusLine));
  StatusChanged();
}

// The port box's list is made when the box is; its tooltip follows the mouse over the items.
void MainWindow::CreatePortTip() {
  COMBOBOXINFO box = {};
  box.cbSize = sizeof box;
  ::GetComboBoxInfo(Control(form::Id::PortBox), &box);
  portList_ = box.hwndList;
  portTip_ = NewTip(window_);
  AddTool(portTip_, window_, portList_);
  ::SetWindowSubclass(portList_, &MainWindow::PortListHook, 1, reinterpret_cast<DWORD_PTR>(this));
}

LRESULT CALLBACK MainWindow::PortListHook(HWND list, UINT message, WPARAM wParam, LPARAM lParam,
                                          UINT_PTR, DWORD_PTR self) {
  if (message == WM_MOUSEMOVE) {
    const auto found = static_cast<DWORD>(::SendMessageW(list, LB_ITEMFROMPOINT, 0, lParam));
    // The high word is 1 when the point lies outside every item.
    reinterpret_cast<MainWindow*>(self)->ShowPortTip(HIWORD(found) ? -1 : LOWORD(found));
  }
  return ::DefSubclassProc(list, message, wParam, lParam);
}

void MainWindow::ShowPortTip(int item) {
  if (item == portTipItem_) return;
  portTipItem_ = item;
  portTipText_ = item >= 0 && item < static_cast<int>(portItems_.size())
                     ? Wide(portItems_[static_cast<std::size_t>(item)].about)
                     : L"";
  ::SendMessageW(portTip_, TTM_POP, 0, 0);
  SetTip(portTip_, portList_, portTipText_);
}

void MainWindow::SetTip(HWND tip, HWND tool, std::wstring& text) {
  TOOLINFOW info = {};
  info.cbSize = sizeof info;
  info.hwnd = window_;
  info.uId = reinterpret_cast<UINT_PTR>(tool);
  info.lpszText = text.data();
  ::SendMessageW(tip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&info));
}

int MainWindow::Scale(int pixels) const {
  return ::MulDiv(pixels, static_cast<int>(dpi_), 96);
}

// The font, the window's size and every control's rectangle for the window's DPI; at 96 DPI the
// described pixels.
void MainWindow::ApplyDpi() {
  dpi_ = DpiOf(window_);
  if (font_) ::DeleteObject(font_);
  font_ = ::CreateFontW(-Scale(form::kFontPixelSize), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                        DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                        DEFAULT_PITCH | FF_SWISS, FontFamily().c_str());
  for (HWND control : controls_)
    ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  for (HWND item : formatItems_)
    ::SendMessageW(item, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);

  RECT outer = {0, 0, Scale(form::kClientSize.width), Scale(form::kClientSize.height)};
  ::AdjustWindowRectEx(&outer, kWindowStyle, FALSE, 0);
  ::SetWindowPos(window_, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  PlaceControls();
  ::InvalidateRect(window_, nullptr, TRUE);
}

void MainWindow::PlaceControls() {
  HDC context = ::GetDC(window_);
  HGDIOBJ previous = ::SelectObject(context, font_);
  TEXTMETRICW metrics = {};
  ::GetTextMetricsW(context, &metrics);
  for (const form::Control& control : form::kControls) {
    HWND window = Control(control.id);
    form::Rect at = control.rect;
    if (control.kind == form::Kind::Label) {
      // Labels size themselves to their captions; only their position is fixed.
      const std::wstring caption = Wide(control.caption);
      SIZE extent = {};
      ::GetTextExtentPoint32W(context, caption.c_str(), static_cast<int>(caption.size()), &extent);
      ::MoveWindow(window, Scale(at.left), Scale(at.top), extent.cx,
                   std::max<int>(extent.cy, Scale(form::kLabelHeight)), FALSE);
      continue;
    }
    if (control.kind == form::Kind::ComboBox) {
      ::MoveWindow(window, Scale(at.left), Scale(at.top), Scale(at.width),
                   Scale(at.height + kDropHeight), FALSE);
      FitComboHeight(window, Scale(at.height));
      continue;
    }
    ::MoveWindow(window, Scale(at.left), Scale(at.top), Scale(at.width), Scale(at.height), FALSE);
    if (control.kind == form::Kind::RadioGroup) {
      const int count = static_cast<int>(formatItems_.size());
      for (int i = 0; i < count; ++i) {
        const form::Rect item =
            form::RadioItemRect({at.width, at.height}, i, count,
                                metrics.tmHeight * 96 / static_cast<int>(dpi_), kItemHeight);
        ::MoveWindow(formatItems_[static_cast<std::size_t>(i)], Scale(at.left + item.left),
                     Scale(at.top + item.top), Scale(item.width), Scale(item.height), FALSE);
      }
    }
  }
  ::SelectObject(context, previous);
  ::ReleaseDC(window_, context);
}

// A drop-down combo box's height is its list's; its field's follows the item height, which is
// set so that the closed box is `height` tall. The setting is corrected from what the box then
// measures, not from CB_GETITEMHEIGHT: Wine answers that with two pixels more than was set.
void MainWindow::FitComboHeight(HWND box, int height) {
  auto requested =
      static_cast<int>(::SendMessageW(box, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0));
  for (int attempt = 0; attempt < 4; ++attempt) {
    RECT closed = {};
    ::GetWindowRect(box, &closed);
    const int off = height - (closed.bottom - closed.top);
    if (off == 0) return;
    requested += off;
    ::SendMessageW(box, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), requested);
  }
}

void MainWindow::Command(int id, int code, HWND control) {
  if (control == nullptr && id == static_cast<int>(kAboutCommand)) return ShowAbout();
  if (id >= kFirstItemId && code == BN_CLICKED) return SelectRadio(control);
  const form::Control* described = Describe(control);
  if (!described) return;
  switch (described->kind) {
    case form::Kind::RadioButton:
      if (code == BN_CLICKED) SelectRadio(control);
      break;
    case form::Kind::Button:
      if (code == BN_CLICKED)
        Dispatch(display_, [this, described] { behaviour_->Run(described->handler); });
      break;
    case form::Kind::Edit:
      if (code == EN_CHANGE && behaviour_)
        Dispatch(display_, [this, described] { behaviour_->Run(described->handler); });
      break;
    case form::Kind::ComboBox:
      if (code == CBN_DROPDOWN && described->id == form::Id::PortBox) RefreshPortItems();
      break;
    default:
      break;
  }
}

// A radio button's handler runs only when it becomes the selected one of its group.
void MainWindow::SelectRadio(HWND button) {
  const std::vector<HWND>* group = RadioGroupOf(button);
  if (!group || Checked(button)) return;
  for (HWND other : *group)
    ::SendMessageW(other, BM_SETCHECK, other == button ? BST_CHECKED : BST_UNCHECKED, 0);
  if (const form::Control* described = Describe(button))
    Dispatch(display_, [this, described] { behaviour_->Run(described->handler); });
}

// The list is read afresh as it opens; the typed text stays.
void MainWindow::RefreshPortItems() {
  HWND box = Control(form::Id::PortBox);
  const std::wstring typed = WindowText(box);
  ::SendMessageW(box, CB_RESETCONTENT, 0, 0);
  portItems_ = PortItems();
  portTipItem_ = -1;
  for (const PortItem& item : portItems_)
    ::SendMessageW(box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(item.text).c_str()));
  ::SetWindowTextW(box, typed.c_str());
}

// The last outcome on the left, cut with an ellipsis where the counters on the right begin.
void MainWindow::DrawStatusLine(const DRAWITEMSTRUCT& item) {
  const StatusText& status = behaviour_->Status();
  HDC context = item.hDC;
  RECT area = item.rcItem;
  ::FillRect(context, &area, ::GetSysColorBrush(COLOR_BTNFACE));
  ::SetBkMode(context, TRANSPARENT);
  ::SetTextColor(context, ::GetSysColor(COLOR_BTNTEXT));
  HGDIOBJ previous = ::SelectObject(context, font_);
  const std::wstring counts = Wide(status.CountsText());
  RECT countsArea = area;
  ::DrawTextW(context, counts.c_str(), -1, &countsArea, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
  const int countsWidth = countsArea.right - countsArea.left;
  countsArea = area;
  ::DrawTextW(context, counts.c_str(), -1, &countsArea,
              DT_RIGHT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  RECT lastArea = area;
  lastArea.right = std::max(lastArea.left, area.right - countsWidth - Scale(8));
  const std::wstring last = Wide(status.LastText());
  ::DrawTextW(context, last.c_str(), -1, &lastArea,
              DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
  ::SelectObject(context, previous);
}

// The window has no menu bar and its controls keep their places: the About box is reached from
// the context menu, which a right click anywhere but in a text field opens.
void MainWindow::ShowContextMenu(POINT at) {
  if (at.x == -1 && at.y == -1) {  // from the keyboard: at the window's corner
    at = {0, 0};
    ::ClientToScreen(window_, &at);
  }
  HMENU menu = ::CreatePopupMenu();
  ::AppendMenuW(menu, MF_STRING, kAboutCommand, Wide(About().title).c_str());
  ::TrackPopupMenu(menu, TPM_LEFTALIGN | TPM_TOPALIGN | TPM_RIGHTBUTTON, at.x, at.y, 0, window_,
                   nullptr);
  ::DestroyMenu(menu);
}

void MainWindow::ShowAbout() {
  const AboutText about = About();
  const std::wstring text = Wide(about.name + " " + about.version + "\n\n" + about.description);
  ::MessageBoxW(window_, text.c_str(), Wide(about.title).c_str(), MB_OK | MB_ICONINFORMATION);
}

// The window goes at once and the message loop ends with it; the write in flight is ended when
// this object goes (see the entry for how long that may take).
void MainWindow::Close() {
  timer_.reset();
  ::DestroyWindow(window_);
}

// ---- keyboard ---------------------------------------------------------------------------------

bool MainWindow::TakeFormKey(const MSG& message) {
  if (message.message != WM_KEYDOWN || !window_ || !::IsChild(window_, message.hwnd)) return false;
  const HWND focused = FocusedControl();
  if (message.wParam == VK_TAB) {
    const std::vector<HWND> stops = TabStops();
    if (stops.empty()) return true;
    const bool back = ::GetKeyState(VK_SHIFT) < 0;
    auto at = std::find(stops.begin(), stops.end(), focused);
    std::size_t next = 0;
    if (at != stops.end()) {
      const std::size_t index = static_cast<std::size_t>(at - stops.begin());
      next = back ? (index + stops.size() - 1) % stops.size() : (index + 1) % stops.size();
    }
    HWND target = stops[next];
    ::SetFocus(target);
    if (Describe(target) && Describe(target)->kind == form::Kind::Edit)
      ::SendMessageW(target, EM_SETSEL, 0, -1);
    return true;
  }
  const bool forward = message.wParam == VK_DOWN || message.wParam == VK_RIGHT;
  const bool backward = message.wParam == VK_UP || message.wParam == VK_LEFT;
  const std::vector<HWND>* group = RadioGroupOf(focused);
  if (!group || (!forward && !backward)) return false;
  const auto at = std::find(group->begin(), group->end(), focused);
  const std::ptrdiff_t index = at - group->begin() + (forward ? 1 : -1);
  if (index < 0 || index >= static_cast<std::ptrdiff_t>(group->size())) return true;
  HWND target = (*group)[static_cast<std::size_t>(index)];
  ::SetFocus(target);
  SelectRadio(target);
  return true;
}

// Of a radio group, only the selected button is a stop.
std::vector<HWND> MainWindow::TabStops() const {
  std::vector<HWND> stops;
  for (const form::Id id : form::kTabOrder) {
    const form::Control& control = form::ControlOf(id);
    if (control.kind == form::Kind::RadioGroup) {
      for (HWND item : formatItems_)
        if (Checked(item)) stops.push_back(item);
    } else if (control.kind == form::Kind::RadioButton) {
      if (Checked(Control(id))) stops.push_back(Control(id));
    } else {
      stops.push_back(Control(id));
    }
  }
  return stops;
}

// The form's control that has the focus: a combo box's edit field stands for its box.
HWND MainWindow::FocusedControl() const {
  HWND focused = ::GetFocus();
  while (focused && ::GetParent(focused) != window_) focused = ::GetParent(focused);
  return focused;
}

const std::vector<HWND>* MainWindow::RadioGroupOf(HWND button) const {
  if (std::find(rateButtons_.begin(), rateButtons_.end(), button) != rateButtons_.end())
    return &rateButtons_;
  if (std::find(formatItems_.begin(), formatItems_.end(), button) != formatItems_.end())
    return &formatItems_;
  return nullptr;
}

const form::Control* MainWindow::Describe(HWND control) const {
  const auto at = std::find(controls_.begin(), controls_.end(), control);
  if (at == controls_.end() || control == nullptr) return nullptr;
  return &form::kControls[static_cast<std::size_t>(at - controls_.begin())];
}

// ---- what the behaviour asks ------------------------------------------------------------------

std::string MainWindow::Text(form::Id control) const {
  return Utf8(WindowText(Control(control)));
}

void MainWindow::SetText(form::Id control, const std::string& text) {
  ::SetWindowTextW(Control(control), Wide(text).c_str());
}

int MainWindow::SelectedItem(form::Id) const {
  for (std::size_t i = 0; i < formatItems_.size(); ++i)
    if (Checked(formatItems_[i])) return static_cast<int>(i);
  return -1;
}

void MainWindow::SetInterval(std::uint32_t milliseconds) {
  timer_->SetInterval(milliseconds);
}

bool MainWindow::ChooseFile() {
  return dialog_.Execute(window_);
}

std::string MainWindow::FileName() const {
  return Utf8(dialog_.FileName());
}

// On the worker's thread. A message that finds the window gone is freed here or by the destructor.
void MainWindow::PostOutcome(const TickOutcome& outcome) {
  auto* carried = new TickOutcome(outcome);
  if (!::PostMessageW(window_, kOutcomeMessage, 0, reinterpret_cast<LPARAM>(carried)))
    delete carried;
}

void MainWindow::StatusChanged() {
  ::InvalidateRect(Control(form::Id::StatusLine), nullptr, TRUE);
  statusTipText_ = Wide(behaviour_->Status().History());
  SetTip(statusTip_, Control(form::Id::StatusLine), statusTipText_);
}

}  // namespace brannoc::win32
