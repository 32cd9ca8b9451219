#include "window/main_window.h"

#include <QAction>
#include <QButtonGroup>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <algorithm>

#include "brannoc/version.h"
#include "platform/qt/application.h"
#include "platform/qt/dispatch.h"
#include "platform/qt/open_dialog.h"
#include "platform/qt/timer.h"
#include "transmit/port_worker.h"
#include "transmit/tick.h"
#include "window/caption_frame.h"
#include "window/form_scroller.h"
#include "window/port_box.h"
#include "window/status_line.h"
#include "window/radio_group.h"

namespace brannoc {

namespace {

// The window was laid out for a 4-pixel sizing frame and a 19-pixel caption bar, an outer size of
// 413 x 237; what is left is the client area the controls are placed in.
constexpr QPoint kWindowPosition(256, 112);
// The status line runs below the controls, which keep their places: the window grows by its height.
constexpr QRect kStatusLine(8, 210, 389, 18);
constexpr QSize kClientSize(405, 232);
constexpr int kFontPixelSize = 11;
constexpr int kLabelHeight = 13;

QFont FormFont() {
  QFont font;
  // Liberation Sans has Arial's metrics, so the captions measure the same on every system.
  font.setFamilies(
      {QStringLiteral("Liberation Sans"), QStringLiteral("Arial"), QStringLiteral("Helvetica")});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(kFontPixelSize);
  return font;
}

Qt::WindowFlags FormFlags() {
  return Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
         Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;
}

// Labels size themselves to their captions; only their position is fixed.
QLabel* NewLabel(const QString& caption, QPoint at, QWidget* parent) {
  auto* label = new QLabel(caption, parent);
  label->move(at);
  label->adjustSize();
  label->resize(label->width(), std::max(label->height(), kLabelHeight));
  return label;
}

QComboBox* SetUpComboBox(QComboBox* box, const QRect& geometry, const QStringList& items,
                         const QString& text) {
  box->setEditable(true);
  box->setInsertPolicy(QComboBox::NoInsert);  // typed text is a setting, never a new item
  box->addItems(items);
  box->setCurrentIndex(static_cast<int>(items.indexOf(text)));
  box->setEditText(text);
  box->setGeometry(geometry);
  return box;
}

QComboBox* NewComboBox(const QRect& geometry, const QStringList& items, const QString& text,
                       QWidget* parent) {
  return SetUpComboBox(new QComboBox(parent), geometry, items, text);
}

QRadioButton* NewRadioButton(const QString& caption, const QRect& geometry, QWidget* parent) {
  auto* button = new QRadioButton(caption, parent);
  button->setGeometry(geometry);
  return button;
}

QLineEdit* NewEdit(const QRect& geometry, QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setGeometry(geometry);
  return edit;
}

// What a tick reads: the controls' texts at the moment it asks.
class FormSettings : public SendSettings {
 public:
  explicit FormSettings(const MainWindow& form) : form_(form) {}
  // The core works on bytes: texts in the local 8-bit encoding, the file name in the file
  // system's.
  std::string PortText() const override { return Bytes(form_.portBox->currentText()); }
  std::string BaudText() const override { return Bytes(form_.baudBox->currentText()); }
  std::string FrameText() const override { return Bytes(form_.frameBox->currentText()); }
  int FormatIndex() const override { return form_.formatGroup->ItemIndex(); }
  std::string FileName() const override {
    return QFile::encodeName(form_.openDialog->FileName()).toStdString();
  }

 private:
  static std::string Bytes(const QString& text) { return text.toLocal8Bit().toStdString(); }
  const MainWindow& form_;
};

}  // namespace

MainWindow::MainWindow(QWidget* owner, serial::SerialApi& api) : QWidget(owner, FormFlags()) {
  setWindowTitle(QStringLiteral("Brannoc"));
  setFont(FormFont());
  CreateControls();
  CreateContextMenu();
  SetTabOrder();
  move(kWindowPosition);
  resize(kClientSize);
  scroller_ = new FormScroller(this, kClientSize);  // made smaller than its controls, it scrolls
  // The worker reports on its own thread; the outcome is shown on the window's. A report still
  // queued when the window goes is dropped with it.
  worker_ = std::make_unique<PortWorker>(api, [this](const TickOutcome& outcome) {
    QMetaObject::invokeMethod(this, [this, outcome] { ShowOutcome(outcome); },
                              Qt::QueuedConnection);
  });
  BindEvents();
}

MainWindow::~MainWindow() {
  worker_.reset();
}

bool MainWindow::PortBusy() const {
  return worker_->Busy();
}

void MainWindow::ShowOutcome(const TickOutcome& outcome) {
  statusLine->Show(outcome);
}

void MainWindow::CreateControls() {
  CreateTopRow();
  CreateRateButtons();
  CreateBottomRow();
}

// Creation order is stacking order: the rate buttons lie above the "Interval" frame.
void MainWindow::CreateTopRow() {
  portLabel = NewLabel(QStringLiteral("COM port:"), {26, 13}, this);
  portBox = SetUpComboBox(new PortBox(this), {85, 7, 36, 21}, {"1", "2", "3", "4"}, "1");
  baudBox =
      NewComboBox({320, 7, 66, 21}, {"300", "1200", "2400", "4800", "9600", "19200"}, "9600", this);
  baudLabel = NewLabel(QStringLiteral("Baudrate:"), {264, 13}, this);
}

void MainWindow::CreateRateButtons() {
  rateFrame = new CaptionFrame(QStringLiteral("Interval"), this);
  rateFrame->setGeometry(272, 40, 113, 113);
  rateFrame->setFocusPolicy(Qt::NoFocus);
  dontSendButton = NewRadioButton(QStringLiteral("Don't send"), {286, 56, 85, 14}, this);
  oneSecondButton = NewRadioButton(QStringLiteral("1 second"), {286, 80, 85, 13}, this);
  fiveSecondsButton = NewRadioButton(QStringLiteral("5 seconds"), {286, 104, 85, 14}, this);
  sendTimer = new TTimer(this);
  openDialog = new TOpenDialog(this);
  openDialog->Filter = QStringLiteral("All Files|*.*");
  openDialog->DefaultExt = QStringLiteral("*.kdv");
  formatGroup = new TRadioGroup(QStringLiteral("Output Format"), this);
  formatGroup->setGeometry(24, 40, 225, 113);
  QStringList formats;
  for (const std::string_view name : OutputFormatNames())
    formats << QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
  formatGroup->SetItems(formats);
  formatGroup->SetItemIndex(0);
  typedIntervalButton = NewRadioButton(QStringLiteral("Enter time:"), {286, 128, 81, 17}, this);

  rateButtons_ = new QButtonGroup(this);
  for (QRadioButton* button : RateButtons()) rateButtons_->addButton(button);
  dontSendButton->setChecked(true);
  MarkCheckedAsTabStop(RateButtons());
}

void MainWindow::CreateBottomRow() {
  fileEdit = NewEdit({24, 176, 169, 21}, this);
  browseButton = new QPushButton(QStringLiteral("Browse"), this);
  browseButton->setGeometry(200, 176, 49, 25);
  intervalEdit = NewEdit({272, 176, 113, 21}, this);
  fileLabel = NewLabel(QStringLiteral("File to send"), {24, 160}, this);
  intervalLabel = NewLabel(QStringLiteral("Interval time in millisecs"), {272, 160}, this);
  frameLabel = NewLabel(QStringLiteral("Parity:"), {130, 13}, this);
  frameBox = NewComboBox({181, 7, 68, 21}, {"8N1", "7E1", "7O1", "7N1"}, "8N1", this);
  statusLine = new StatusLine(this);
  statusLine->setGeometry(kStatusLine);
}

// The window has no menu bar and its controls keep their places: the About box is reached from the
// context menu, which a right click anywhere but in a text field opens.
void MainWindow::CreateContextMenu() {
  aboutAction = new QAction(QStringLiteral("About " BRANNOC_NAME), this);
  addAction(aboutAction);
  setContextMenuPolicy(Qt::ActionsContextMenu);
}

void MainWindow::SetTabOrder() {
  QList<QWidget*> order{portBox, baudBox, dontSendButton, oneSecondButton, fiveSecondsButton};
  for (QRadioButton* item : formatGroup->Buttons()) order.append(item);
  order << typedIntervalButton << fileEdit << browseButton << intervalEdit << frameBox;
  for (qsizetype i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
}

void MainWindow::BindEvents() {
  BindRateButton(dontSendButton, &MainWindow::DontSendClick);
  BindRateButton(oneSecondButton, &MainWindow::OneSecondClick);
  BindRateButton(fiveSecondsButton, &MainWindow::FiveSecondsClick);
  BindRateButton(typedIntervalButton, &MainWindow::TypedIntervalClick);
  connect(browseButton, &QPushButton::clicked, this, [this] {
    DispatchEvent(browseButton, [this] { BrowseClick(browseButton); });
  });
  connect(intervalEdit, &QLineEdit::textChanged, this,
          [this] { DispatchEvent(intervalEdit, [this] { IntervalEditChange(intervalEdit); }); });
  sendTimer->SetOnTimer([this] { SendTimerTick(sendTimer); });
  connect(aboutAction, &QAction::triggered, this,
          [this] { DispatchEvent(aboutAction, [this] { AboutClick(aboutAction); }); });
}

// The handler runs only when its button becomes the selected one.
void MainWindow::BindRateButton(QRadioButton* button, Handler handler) {
  connect(button, &QRadioButton::toggled, this, [this, button, handler](bool checked) {
    MarkCheckedAsTabStop(RateButtons());
    if (checked) DispatchEvent(button, [this, button, handler] { (this->*handler)(button); });
  });
}

QList<QRadioButton*> MainWindow::RateButtons() const {
  return {dontSendButton, oneSecondButton, fiveSecondsButton, typedIntervalButton};
}

void MainWindow::SendTimerTick(TObject*) {
  // Ticks that fall due while an error box is open are skipped, so a failing setting shows one
  // box at a time rather than piling up a new one every interval.
  if (Application().ShowingException()) return;
  std::variant<PreparedTick, TickOutcome> prepared;
  try {
    prepared = PrepareTick(FormSettings(*this), sender_);
  } catch (const EConvertError& error) {
    statusLine->Show(ConversionFailure(error));
    throw;  // and to the exception display, as ever
  }
  if (const auto* ended = std::get_if<TickOutcome>(&prepared)) {
    if (ended->result != TickResult::NotSending) statusLine->Show(*ended);
    return;
  }
  auto& tick = std::get<PreparedTick>(prepared);
  const LineSettings line = tick.line;
  // A tick that falls due while the last message is still going out is skipped, never queued.
  if (!worker_->TrySubmit(std::move(tick))) statusLine->Show(SkippedTick(line));
}

void MainWindow::AboutClick(TObject*) {
  QMessageBox::about(this, aboutAction->text(),
                     QStringLiteral("<p><b>" BRANNOC_NAME "</b> " BRANNOC_VERSION
                                    "</p><p>" BRANNOC_DESCRIPTION ".</p>"));
}

void MainWindow::BrowseClick(TObject*) {
  if (openDialog->Execute()) fileEdit->setText(openDialog->FileName());
}

}  // namespace brannoc
