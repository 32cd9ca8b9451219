// The program's one window: every setting lives in its controls, read afresh by each tick. A tick
// reads and converts the settings and builds the message here, on the window's thread; the port
// work runs on a worker thread, so a slow or stuck line never holds the window up.
#pragma once

#include <QList>
#include <QWidget>
#include <memory>

#include "platform/serial/serial_api.h"
#include "transmit/tick.h"

class QAction;
class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace brannoc {

class FormScroller;
class PortWorker;
class StatusLine;
class TOpenDialog;
class TRadioGroup;
class TTimer;

using TObject = QObject;

class MainWindow : public QWidget {
 public:
  explicit MainWindow(QWidget* owner = nullptr,
                      serial::SerialApi& api = serial::SystemSerialApi());
  // Ends a write in flight (its queued bytes are discarded and the port closed) before the
  // controls go.
  ~MainWindow() override;

  // The controls, owned by the form (Qt parent), in the order they are created.
  QLabel* portLabel;
  QComboBox* portBox;
  QComboBox* baudBox;
  QLabel* baudLabel;
  QGroupBox* rateFrame;
  QRadioButton* dontSendButton;
  QRadioButton* oneSecondButton;
  QRadioButton* fiveSecondsButton;
  TTimer* sendTimer;
  TOpenDialog* openDialog;
  TRadioGroup* formatGroup;
  QRadioButton* typedIntervalButton;
  QLineEdit* fileEdit;
  QPushButton* browseButton;
  QLineEdit* intervalEdit;
  QLabel* fileLabel;
  QLabel* intervalLabel;
  QLabel* frameLabel;
  QComboBox* frameBox;
  StatusLine* statusLine;
  // The one entry of the window's context menu (a right click on the window's background).
  QAction* aboutAction;

  // Event handlers; none of them looks at the sender.
  void DontSendClick(TObject* Sender);
  void OneSecondClick(TObject* Sender);
  void FiveSecondsClick(TObject* Sender);
  void SendTimerTick(TObject* Sender);
  void BrowseClick(TObject* Sender);
  void TypedIntervalClick(TObject* Sender);
  void IntervalEditChange(TObject* Sender);
  // Shows the About box (name, version, what the program does) and returns once it is closed.
  void AboutClick(TObject* Sender);

  // The sending switch and the message kept between ticks.
  SenderState& Sender() { return sender_; }
  // Whether a tick's message is going out now.
  bool PortBusy() const;

 private:
  void CreateControls();
  void CreateTopRow();
  void CreateRateButtons();
  void CreateBottomRow();
  void CreateContextMenu();
  void SetTabOrder();
  void BindEvents();
  using Handler = void (MainWindow::*)(TObject*);
  void BindRateButton(QRadioButton* button, Handler handler);
  QList<QRadioButton*> RateButtons() const;

  // Takes a finished tick's outcome from the worker, on the window's thread.
  void ShowOutcome(const TickOutcome& outcome);

  QButtonGroup* rateButtons_;
  FormScroller* scroller_;
  SenderState sender_;
  // Last: destroyed first, so no outcome arrives for a window being taken apart.
  std::unique_ptr<PortWorker> worker_;
};

}  // namespace brannoc
