// The window's form, described once and with no toolkit in it: every control with its kind,
// caption, rectangle, items, initial value and the handler its event calls; the tab order; the
// window's size, place, caption and font. Each toolkit's window builds its controls from this.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace brannoc::form {

// A rectangle in the window's client area, in pixels at 96 dots per inch.
struct Rect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;

  int Right() const { return left + width; }
  int Bottom() const { return top + height; }
  bool operator==(const Rect&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
};

enum class Kind {
  Label,        // a caption; sized to its text from the given top left (width and height 0)
  ComboBox,     // an editable drop-down box: typed text is a setting, never a new item
  Frame,        // a titled frame with nothing of its own inside
  RadioButton,  // one button of the group `group` names
  RadioGroup,   // a titled frame with its own exclusive buttons, one per item, in one column
  Edit,         // a one-line text field
  Button,       // a push button
  StatusLine,   // the last tick's outcome, the counters beside it, the history in its tooltip
};

// Every control of the form, in creation order: a later control lies above an earlier one.
enum class Id {
  PortLabel,
  PortBox,
  BaudBox,
  BaudLabel,
  RateFrame,
  DontSend,
  OneSecond,
  FiveSeconds,
  FormatGroup,
  TypedInterval,
  FileEdit,
  Browse,
  IntervalEdit,
  FileLabel,
  IntervalLabel,
  FrameLabel,
  FrameBox,
  StatusLine,
};
inline constexpr std::size_t kControlCount = static_cast<std::size_t>(Id::StatusLine) + 1;

// What a control's event runs: a radio button's when it becomes the selected one, an edit's at
// every change of its text, a button's when it is pressed.
enum class Handler {
  None,
  DontSend,
  OneSecond,
  FiveSeconds,
  TypedInterval,
  IntervalChange,
  Browse,
};

// The exclusive groups the form's own radio buttons make; a radio group's items are a group of
// their own.
enum class Group { None, Rate };

struct Control {
  Id id;
  Kind kind;
  std::string_view caption = {};  // a label's, button's or frame's text
  Rect rect = {};
  std::span<const std::string_view> items = {};  // a combo box's list, a radio group's buttons
  std::string_view text = {};                    // a combo box's or edit's text at start
  int selected = -1;                             // a radio group's item selected at start, or -1
  Group group = Group::None;
  bool checked = false;  // a radio button selected at start
  Handler handler = Handler::None;
};

inline constexpr std::array<std::string_view, 4> kPortItems = {"1", "2", "3", "4"};
inline constexpr std::array<std::string_view, 6> kBaudItems = {"300",  "1200", "2400",
                                                               "4800", "9600", "19200"};
inline constexpr std::array<std::string_view, 4> kFrameItems = {"8N1", "7E1", "7O1", "7N1"};
inline constexpr std::array<std::string_view, 4> kFormatItems = {"Dravel", "Vesk", "Zobrin",
                                                                 "Special"};

// clang-format off
inline constexpr std::array<Control, kControlCount> kControls = {{
    {Id::PortLabel, Kind::Label, "COM port:", {26, 13, 0, 0}},
    {Id::PortBox, Kind::ComboBox, {}, {85, 7, 36, 21}, kPortItems, "1"},
    {Id::BaudBox, Kind::ComboBox, {}, {320, 7, 66, 21}, kBaudItems, "9600"},
    {Id::BaudLabel, Kind::Label, "Baudrate:", {264, 13, 0, 0}},
    {Id::RateFrame, Kind::Frame, "Interval", {272, 40, 113, 113}},
    {Id::DontSend, Kind::RadioButton, "Don't send", {286, 56, 85, 14}, {}, {}, -1, Group::Rate,
     true, Handler::DontSend},
    {Id::OneSecond, Kind::RadioButton, "1 second", {286, 80, 85, 13}, {}, {}, -1, Group::Rate,
     false, Handler::OneSecond},
    {Id::FiveSeconds, Kind::RadioButton, "5 seconds", {286, 104, 85, 14}, {}, {}, -1, Group::Rate,
     false, Handler::FiveSeconds},
    {Id::FormatGroup, Kind::RadioGroup, "Output Format", {24, 40, 225, 113}, kFormatItems, {}, 0},
    {Id::TypedInterval, Kind::RadioButton, "Enter time:", {286, 128, 81, 17}, {}, {}, -1,
     Group::Rate, false, Handler::TypedInterval},
    {Id::FileEdit, Kind::Edit, {}, {24, 176, 169, 21}},
    {Id::Browse, Kind::Button, "Browse", {200, 176, 49, 25}, {}, {}, -1, Group::None, false,
     Handler::Browse},
    {Id::IntervalEdit, Kind::Edit, {}, {272, 176, 113, 21}, {}, {}, -1, Group::None, false,
     Handler::IntervalChange},
    {Id::FileLabel, Kind::Label, "File to send", {24, 160, 0, 0}},
    {Id::IntervalLabel, Kind::Label, "Interval time in millisecs", {272, 160, 0, 0}},
    {Id::FrameLabel, Kind::Label, "Parity:", {130, 13, 0, 0}},
    {Id::FrameBox, Kind::ComboBox, {}, {181, 7, 68, 21}, kFrameItems, "8N1"},
    // Below the controls, which keep their places: the window grew by its height.
    {Id::StatusLine, Kind::StatusLine, {}, {8, 210, 389, 18}},
}};
// clang-format on

// The order Tab visits the controls in; it differs from creation order ("Enter time:" is created
// after the format group but belongs to the rate buttons). Of a radio group, or of the form's own
// radio buttons of one group, only the selected button is a stop.
inline constexpr std::array<Id, 11> kTabOrder = {
    Id::PortBox,     Id::BaudBox,      Id::DontSend,      Id::OneSecond,
    Id::FiveSeconds, Id::FormatGroup,  Id::TypedInterval, Id::FileEdit,
    Id::Browse,      Id::IntervalEdit, Id::FrameBox};

// The window's caption, place on the screen and client size (the controls' area with the status
// line below it). It was laid out for a 4-pixel sizing frame and a 19-pixel caption bar.
inline constexpr std::string_view kCaption = "Brannoc";
inline constexpr int kLeft = 256;
inline constexpr int kTop = 112;
inline constexpr Size kClientSize = {405, 232};

// The font every control takes: Liberation Sans has Arial's metrics, so the captions measure the
// same on every system.
inline constexpr std::array<std::string_view, 3> kFontFamilies = {"Liberation Sans", "Arial",
                                                                  "Helvetica"};
inline constexpr int kFontPixelSize = 11;
// A label is at least this tall, whatever its font measures.
inline constexpr int kLabelHeight = 13;

// The send timer's interval at start; it runs from the moment the form is built.
inline constexpr std::uint32_t kTimerInterval = 1000;
// The file dialog's filter ("Name|pattern" pairs) and the suffix it adds to a name typed without
// one.
inline constexpr std::string_view kOpenFilter = "All Files|*.*";
inline constexpr std::string_view kDefaultExt = "*.kdv";

// Where item `index` of a radio group's `count` items stands, in the group's coordinates: the
// items share the height from the caption's line (`captionHeight`, there whether or not there is
// a caption) to just above the bottom line equally, each `itemHeight` tall (at most its share),
// centred in its share and indented from both sides.
constexpr Rect RadioItemRect(Size group, int index, int count, int captionHeight, int itemHeight) {
  constexpr int kItemLeft = 8;
  constexpr int kBottomMargin = 4;
  const int share = (group.height - captionHeight - kBottomMargin) / count;
  const int height = itemHeight < share ? itemHeight : share;
  return {kItemLeft, captionHeight + index * share + (share - height) / 2,
          group.width - 2 * kItemLeft, height};
}

// The control `id` describes.
constexpr const Control& ControlOf(Id id) {
  return kControls[static_cast<std::size_t>(id)];
}

// The controls are listed in the order of their ids.
static_assert([] {
  for (std::size_t i = 0; i < kControls.size(); ++i)
    if (static_cast<std::size_t>(kControls[i].id) != i) return false;
  return true;
}());

}  // namespace brannoc::form
