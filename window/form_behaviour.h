// What the window does, once and with no toolkit in it: the send-rate handlers, the Browse
// command, the tick (settings read from the controls, prepared on the window's thread, written by
// the port worker, its outcome back on the window's thread), the status line's text and the About
// box's. Each toolkit's window builds the controls from form.h, forwards their events here and
// does what FormView asks of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/serial/serial_api.h"
#include "transmit/tick.h"
#include "window/form.h"
#include "window/status_text.h"

namespace brannoc {

class PortWorker;

// What the behaviour asks of a toolkit's window. Texts are bytes in the core's encoding (UTF-8 on
// Windows, the local 8-bit encoding elsewhere). Every call but PostOutcome comes on the window's
// thread.
class FormView {
 public:
  virtual ~FormView() = default;

  // The text of an edit or combo box as it stands now.
  virtual std::string Text(form::Id control) const = 0;
  // Puts `text` into an edit.
  virtual void SetText(form::Id control, const std::string& text) = 0;
  // The selected item of a radio group, -1 when none.
  virtual int SelectedItem(form::Id group) const = 0;

  // Sets the send timer's interval. The same value keeps the running countdown; another one stops
  // the timer and, unless it is 0, starts it again with a whole new interval. When the system
  // refuses to start it, the timer stays stopped with the value kept, and EOutOfResources "Not
  // enough timers available" is thrown.
  virtual void SetInterval(std::uint32_t milliseconds) = 0;
  // The first character of the user's locale's decimal symbol, as read at the last change.
  virtual std::string DecimalSeparator() const = 0;

  // Shows the open dialog modally; true when the operator confirmed a file.
  virtual bool ChooseFile() = 0;
  // The file for "Special": the dialog's confirmed path, or while it is open the one selected.
  virtual std::string FileName() const = 0;
  // True while the exception display shows a message box.
  virtual bool ShowingException() const = 0;

  // On the port worker's thread: carries `outcome` to the window's thread, where it must reach
  // FormBehaviour::ShowOutcome, unless the window is gone by then.
  virtual void PostOutcome(const TickOutcome& outcome) = 0;
  // The status text has changed: the status line and its tooltip are to show it.
  virtual void StatusChanged() = 0;
};

// The About box's texts.
struct AboutText {
  std::string title;        // "About Brannoc", also the context menu's entry
  std::string name;         // "Brannoc"
  std::string version;      // "0.2.0"
  std::string description;  // what the program does, as a sentence
};
AboutText About();

class FormBehaviour {
 public:
  // The worker starts at once; ticks reach the port through `api`.
  FormBehaviour(FormView& view, serial::SerialApi& api);
  // Ends a write in flight (its queued bytes are discarded and the port closed) and waits for the
  // worker, so no outcome is posted once this is gone.
  ~FormBehaviour();
  FormBehaviour(const FormBehaviour&) = delete;
  FormBehaviour& operator=(const FormBehaviour&) = delete;

  // Runs the handler a control's event calls. Exceptions leave it for the exception display.
  void Run(form::Handler handler);

  // The send-rate handlers: the sending switch and the timer's interval.
  void DontSendClick();
  void OneSecondClick();
  void FiveSecondsClick();
  // Every failure, of the conversion or of the timer, falls back to 5000 ms without a message;
  // only a failure of that fallback itself leaves the handler.
  void TypedIntervalClick();
  void IntervalEditChange();
  // Runs the open dialog; a confirmed file is shown in the file edit.
  void BrowseClick();

  // The timer's tick: does nothing while the switch is off or an error box is open; otherwise
  // prepares the tick from the controls and hands it to the port worker, or shows why not. A bad
  // baud text or frame code is shown on the status line and thrown on (EConvertError) for the
  // exception display.
  void SendTimerTick();
  // Shows an outcome on the status line and counts it: a finished tick's, on the window's thread.
  void ShowOutcome(const TickOutcome& outcome);

  // The sending switch and the message kept between ticks.
  SenderState& Sender() { return sender_; }
  // Whether a tick's message is going out now.
  bool PortBusy() const;
  StatusText& Status() { return status_; }
  const StatusText& Status() const { return status_; }

 private:
  void SetTypedInterval();

  FormView& view_;
  SenderState sender_;
  StatusText status_;
  // Last: destroyed first, so no outcome arrives for a behaviour being taken apart.
  std::unique_ptr<PortWorker> worker_;
};

}  // namespace brannoc
