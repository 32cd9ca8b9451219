// The program's one window on Qt: the controls built from the form's description, their events
// forwarded to the window's behaviour, and what the behaviour asks of a window done with Qt.
#pragma once

#include <QWidget>
#include <array>
#include <memory>

#include "platform/serial/serial_api.h"
#include "transmit/tick.h"
#include "window/form.h"
#include "window/form_behaviour.h"

class QAction;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace brannoc {

class FormScroller;
class StatusLine;
class OpenDialog;
class RadioGroup;
class Timer;

class MainWindow : public QWidget, private FormView {
 public:
  // Sends through `api`, which must outlive the window.
  explicit MainWindow(serial::SerialApi& api, QWidget* owner = nullptr);
  // Ends a write in flight (its queued bytes are discarded and the port closed) before the
  // controls go.
  ~MainWindow() override;

  // The controls, owned by the form (Qt parent), named after the form's ids.
  QLabel* portLabel;
  QComboBox* portBox;
  QComboBox* baudBox;
  QLabel* baudLabel;
  QGroupBox* rateFrame;
  QRadioButton* dontSendButton;
  QRadioButton* oneSecondButton;
  QRadioButton* fiveSecondsButton;
  RadioGroup* formatGroup;
  QRadioButton* typedIntervalButton;
  QLineEdit* fileEdit;
  QPushButton* browseButton;
  QLineEdit* intervalEdit;
  QLabel* fileLabel;
  QLabel* intervalLabel;
  QLabel* frameLabel;
  QComboBox* frameBox;
  StatusLine* statusLine;
  // The send timer and the file dialog, owned by the form.
  Timer* sendTimer;
  OpenDialog* openDialog;
  // The one entry of the window's context menu (a right click on the window's background).
  QAction* aboutAction;

  // The timer's tick, as the timer runs it.
  void SendTimerTick();
  // The sending switch and the message kept between ticks.
  SenderState& Sender() { return behaviour_->Sender(); }
  // Whether a tick's message is going out now.
  bool PortBusy() const { return behaviour_->PortBusy(); }

 private:
  // Builds every control of the description in creation order, then the components.
  void CreateControls();
  QWidget* CreateControl(const form::Control& control);
  void NameControls();
  void CreateContextMenu();
  void SetTabOrder();
  void BindEvents();
  void BindRateButton(QRadioButton* button, form::Handler handler);
  QList<QRadioButton*> RateButtons() const;
  QWidget* Widget(form::Id id) const { return controls_[static_cast<std::size_t>(id)]; }
  // Runs a handler of the behaviour through the dispatch, with `sender` as the control.
  void Forward(QObject* sender, form::Handler handler);
  // Shows the About box (name, version, what the program does) and returns once it is closed.
  void AboutClick();

  // FormView
  std::string Text(form::Id control) const override;
  void SetText(form::Id control, const std::string& text) override;
  int SelectedItem(form::Id group) const override;
  void SetInterval(std::uint32_t milliseconds) override;
  std::string DecimalSeparator() const override;
  bool ChooseFile() override;
  std::string FileName() const override;
  bool ShowingException() const override;
  void PostOutcome(const TickOutcome& outcome) override;
  void StatusChanged() override;

  std::array<QWidget*, form::kControlCount> controls_{};
  FormScroller* scroller_;
  // Last: destroyed first, so no outcome arrives for a window being taken apart.
  std::unique_ptr<FormBehaviour> behaviour_;
};

}  // namespace brannoc
