/*
 * Builds the window from the form's control table, passes widget events to a FormBehaviour and
 * answers that object's FormView calls with Qt. The widgets sit in an array indexed by control id,
 * and the public pointers are typed aliases of its slots. A signal goes through Forward and
 * DispatchEvent to the behaviour, which reads and sets the controls through the overrides at the
 * end. Outcomes return from the worker thread as queued calls. The behaviour has to exist before
 * the controls are built and is destroyed before them.
 */
#include "window/qt/main_window.h"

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

#include "platform/qt/application.h"
#include "platform/qt/decimal_separator.h"
#include "platform/qt/dispatch.h"
#include "platform/qt/open_dialog.h"
#include "platform/qt/timer.h"
#include "window/qt/caption_frame.h"
#include "window/qt/form_scroller.h"
#include "window/qt/port_box.h"
#include "window/qt/radio_group.h"
#include "window/qt/status_line.h"

namespace brannoc {

namespace {

// The length is passed explicitly because a string_view need not end in a null character.
QString QText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QRect Geometry(const form::Rect& rect) {
  return {rect.left, rect.top, rect.width, rect.height};
}

QStringList Items(const form::Control& control) {
  QStringList items;
  for (const std::string_view item : control.items) items << QText(item);
  return items;
}

// The size is in pixels, like the controls' fixed rectangles, so the text keeps its proportion to
// them. The style hint guides Qt's choice when none of the listed families is installed.
QFont FormFont() {
  QFont font;
  QStringList families;
  for (const std::string_view family : form::kFontFamilies) families << QText(family);
  font.setFamilies(families);
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(form::kFontPixelSize);
  return font;
}

// CustomizeWindowHint turns off the default title bar hints, so only the parts named here are
// asked for; there is no maximize button among them.
Qt::WindowFlags FormFlags() {
  return Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
         Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;
}

// Labels size themselves to their captions; only their position is fixed.
QLabel* NewLabel(const form::Control& control, QWidget* parent) {
  auto* label = new QLabel(QText(control.caption), parent);
  label->move(control.rect.left, control.rect.top);
  label->adjustSize();
  // adjustSize has fitted the label to its caption; the height is then raised to kLabelHeight if
  // it came out smaller, while the width stays as fitted.
  label->resize(label->width(), std::max(label->height(), form::kLabelHeight));
  return label;
}

QComboBox* NewComboBox(const form::Control& control, QWidget* parent) {
  QComboBox* box = control.id == form::Id::PortBox ? new PortBox(parent) : new QComboBox(parent);
  const QStringList items = Items(control);
  // Must come before setEditText, which has no effect on a box that is not editable.
  box->setEditable(true);
  box->setInsertPolicy(QComboBox::NoInsert);  // typed text is a setting, never a new item
  box->addItems(items);
  // Gives -1 when the initial text is not among the items. The edit text is set afterwards,
  // because changing the index replaces it, so a preset outside the list still shows.
  box->setCurrentIndex(static_cast<int>(items.indexOf(QText(control.text))));
  box->setEditText(QText(control.text));
  return box;
}

QWidget* NewRadioGroup(const form::Control& control, QWidget* parent) {
  auto* group = new RadioGroup(QText(control.caption), parent);
  group->setGeometry(Geometry(control.rect));
  group->SetItems(Items(control));
  group->SetItemIndex(control.selected);
  return group;
}

// The core works on bytes: texts in the local 8-bit encoding.
std::string Bytes(const QString& text) {
  return text.toLocal8Bit().toStdString();
}

}  // namespace

MainWindow::MainWindow(serial::SerialApi& api, QWidget* owner) : QWidget(owner, FormFlags()) {
  // Comes first because building the status line calls behaviour_->Status(). The controls_ slots
  // are still null here, so the behaviour's constructor must not ask the view for a control.
  behaviour_ = std::make_unique<FormBehaviour>(static_cast<FormView&>(*this), api);
  setWindowTitle(QText(form::kCaption));
  // Set before the controls are created: they inherit the font, and labels measure their captions
  // with it at creation.
  setFont(FormFont());
  CreateControls();
  CreateContextMenu();
  SetTabOrder();
  move(form::kLeft, form::kTop);
  const QSize client(form::kClientSize.width, form::kClientSize.height);
  resize(client);
  scroller_ = new FormScroller(this, client);  // made smaller than its controls, it scrolls
  // Bound after the controls have their initial texts and selections, so that setting those runs
  // no handler.
  BindEvents();
}

MainWindow::~MainWindow() {
  // Done while the controls and the overrides the behaviour may call are still whole; the child
  // widgets go later, in QWidget's destructor.
  behaviour_.reset();
}

void MainWindow::SendTimerTick() {
  behaviour_->SendTimerTick();
}

// Creation order is stacking order: the rate buttons lie above the "Interval" frame.
void MainWindow::CreateControls() {
  // Each widget goes into the slot of its id, whatever its position in the table. NameControls and
  // RateButtons read these slots, so they can run only after this loop.
  for (const form::Control& control : form::kControls)
    controls_[static_cast<std::size_t>(control.id)] = CreateControl(control);
  NameControls();
  sendTimer = new Timer(this);
  openDialog = new OpenDialog(this);
  openDialog->Filter = QText(form::kOpenFilter);
  openDialog->DefaultExt = QText(form::kDefaultExt);
  // The rate buttons are children of the window, not of the frame they appear in; this exclusive
  // group is what ties them together explicitly.
  auto* rateButtons = new QButtonGroup(this);
  for (QRadioButton* button : RateButtons()) rateButtons->addButton(button);
  MarkCheckedAsTabStop(RateButtons());
}

// Labels and radio groups return early because their helpers have placed them already; a label
// must not reach the shared setGeometry, which would override the size fitted to its caption. The
// other kinds break out to it. A new kind needs a case that sets widget, which starts out null.
QWidget* MainWindow::CreateControl(const form::Control& control) {
  QWidget* widget = nullptr;
  switch (control.kind) {
    case form::Kind::Label:
      return NewLabel(control, this);
    case form::Kind::ComboBox:
      widget = NewComboBox(control, this);
      break;
    case form::Kind::Frame:
      widget = new CaptionFrame(QText(control.caption), this);
      widget->setFocusPolicy(Qt::NoFocus);
      break;
    case form::Kind::RadioButton: {
      auto* button = new QRadioButton(QText(control.caption), this);
      button->setChecked(control.checked);
      widget = button;
      break;
    }
    case form::Kind::RadioGroup:
      return NewRadioGroup(control, this);
    case form::Kind::Edit:
      widget = new QLineEdit(QText(control.text), this);
      break;
    case form::Kind::Button:
      widget = new QPushButton(QText(control.caption), this);
      break;
    case form::Kind::StatusLine:
      widget = new StatusLine(behaviour_->Status(), this);
      break;
  }
  widget->setGeometry(Geometry(control.rect));
  return widget;
}

// The casts are unchecked, so each type must agree with what CreateControl builds for that id's
// kind. A base class will do: the port box is held as a QComboBox and the caption frame as a
// QGroupBox.
void MainWindow::NameControls() {
  using form::Id;
  portLabel = static_cast<QLabel*>(Widget(Id::PortLabel));
  portBox = static_cast<QComboBox*>(Widget(Id::PortBox));
  baudBox = static_cast<QComboBox*>(Widget(Id::BaudBox));
  baudLabel = static_cast<QLabel*>(Widget(Id::BaudLabel));
  rateFrame = static_cast<QGroupBox*>(Widget(Id::RateFrame));
  dontSendButton = static_cast<QRadioButton*>(Widget(Id::DontSend));
  oneSecondButton = static_cast<QRadioButton*>(Widget(Id::OneSecond));
  fiveSecondsButton = static_cast<QRadioButton*>(Widget(Id::FiveSeconds));
  formatGroup = static_cast<RadioGroup*>(Widget(Id::FormatGroup));
  typedIntervalButton = static_cast<QRadioButton*>(Widget(Id::TypedInterval));
  fileEdit = static_cast<QLineEdit*>(Widget(Id::FileEdit));
  browseButton = static_cast<QPushButton*>(Widget(Id::Browse));
  intervalEdit = static_cast<QLineEdit*>(Widget(Id::IntervalEdit));
  fileLabel = static_cast<QLabel*>(Widget(Id::FileLabel));
  intervalLabel = static_cast<QLabel*>(Widget(Id::IntervalLabel));
  frameLabel = static_cast<QLabel*>(Widget(Id::FrameLabel));
  frameBox = static_cast<QComboBox*>(Widget(Id::FrameBox));
  statusLine = static_cast<StatusLine*>(Widget(Id::StatusLine));
}

// The window has no menu bar and its controls keep their places: the About box is reached from the
// context menu, which a right click anywhere but in a text field opens.
void MainWindow::CreateContextMenu() {
  aboutAction = new QAction(QString::fromStdString(About().title), this);
  addAction(aboutAction);
  // With this policy Qt makes the menu from the window's own actions, so addAction is what puts
  // the entry in it.
  setContextMenuPolicy(Qt::ActionsContextMenu);
}

// A radio group's stop is its selected item: its buttons stand in the order at the group's place.
void MainWindow::SetTabOrder() {
  QList<QWidget*> order;
  for (const form::Id id : form::kTabOrder) {
    if (id == form::Id::FormatGroup) {
      for (QRadioButton* item : formatGroup->Buttons()) order.append(item);
    } else {
      order.append(Widget(id));
    }
  }
  // Links neighbours from first to last: A, B, C gives the calls (A, B) and (B, C). Starting at 1
  // means a list of one widget makes no call.
  for (qsizetype i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
}

void MainWindow::BindEvents() {
  for (const form::Control& control : form::kControls) {
    QWidget* widget = Widget(control.id);
    if (control.handler == form::Handler::None) continue;
    switch (control.kind) {
      case form::Kind::RadioButton:
        BindRateButton(static_cast<QRadioButton*>(widget), control.handler);
        break;
      case form::Kind::Edit:
        // textChanged also fires when SetText changes the field from code, not only on typing, so
        // a handler bound here can run as a result of another handler.
        connect(static_cast<QLineEdit*>(widget), &QLineEdit::textChanged, this,
                [this, widget, handler = control.handler] { Forward(widget, handler); });
        break;
      case form::Kind::Button:
        connect(static_cast<QPushButton*>(widget), &QPushButton::clicked, this,
                [this, widget, handler = control.handler] { Forward(widget, handler); });
        break;
      default:
        break;
    }
  }
  sendTimer->SetOnTimer([this] { SendTimerTick(); });
  connect(aboutAction, &QAction::triggered, this,
          [this] { DispatchEvent(aboutAction, [this] { AboutClick(); }); });
}

// The handler runs only when its button becomes the selected one.
void MainWindow::BindRateButton(QRadioButton* button, form::Handler handler) {
  // Moving the selection from one button to another emits toggled twice, with false for the old
  // and true for the new. The tab stop is updated both times, the handler runs once. Clicking the
  // button already selected emits nothing.
  connect(button, &QRadioButton::toggled, this, [this, button, handler](bool checked) {
    MarkCheckedAsTabStop(RateButtons());
    if (checked) Forward(button, handler);
  });
}

void MainWindow::Forward(QObject* sender, form::Handler handler) {
  DispatchEvent(sender, [this, handler] { behaviour_->Run(handler); });
}

// Picks the buttons by the table's group field, in table order. The cast relies on the Rate group
// holding radio buttons only.
QList<QRadioButton*> MainWindow::RateButtons() const {
  QList<QRadioButton*> buttons;
  for (const form::Control& control : form::kControls)
    if (control.group == form::Group::Rate)
      buttons << static_cast<QRadioButton*>(Widget(control.id));
  return buttons;
}

void MainWindow::AboutClick() {
  // The three texts go into one arg call, which fills all the places in a single pass, so a "%2"
  // inside the name would not be taken for a place marker.
  const AboutText about = About();
  QMessageBox::about(
      this, QString::fromStdString(about.title),
      QStringLiteral("<p><b>%1</b> %2</p><p>%3</p>")
          .arg(QString::fromStdString(about.name), QString::fromStdString(about.version),
               QString::fromStdString(about.description)));
}

// A combo box gives its edit text, so a typed value counts as much as a listed one. Controls that
// are neither combo box nor line edit give an empty string.
std::string MainWindow::Text(form::Id control) const {
  QWidget* widget = Widget(control);
  if (auto* box = qobject_cast<QComboBox*>(widget)) return Bytes(box->currentText());
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) return Bytes(edit->text());
  return {};
}

// Takes the bytes as a file name in the file system's encoding, the form FileName returns, and
// decodes them for display. A control that is not a line edit is left alone.
void MainWindow::SetText(form::Id control, const std::string& text) {
  if (auto* edit = qobject_cast<QLineEdit*>(Widget(control)))
    edit->setText(QFile::decodeName(QByteArray::fromStdString(text)));
}

// Valid only for the id of a radio group, since the cast is not checked.
int MainWindow::SelectedItem(form::Id group) const {
  return static_cast<RadioGroup*>(Widget(group))->ItemIndex();
}

void MainWindow::SetInterval(std::uint32_t milliseconds) {
  sendTimer->SetInterval(milliseconds);
}

std::string MainWindow::DecimalSeparator() const {
  // The namespace is spelled out because the bare name would find this method and call it again
  // without end.
  return brannoc::DecimalSeparator();
}

bool MainWindow::ChooseFile() {
  return openDialog->Execute();
}

// The file name in the file system's encoding.
std::string MainWindow::FileName() const {
  return QFile::encodeName(openDialog->FileName()).toStdString();
}

bool MainWindow::ShowingException() const {
  return Application().ShowingException();
}

// The worker reports on its own thread; the outcome is shown on the window's. A report still
// queued when the window goes is dropped with it.
void MainWindow::PostOutcome(const TickOutcome& outcome) {
  // The outcome is captured by copy, since the caller's reference may be gone when the call runs.
  // The queued connection defers it to the window's event loop even if the report comes from the
  // window's own thread.
  QMetaObject::invokeMethod(
      this, [this, outcome] { behaviour_->ShowOutcome(outcome); }, Qt::QueuedConnection);
}

void MainWindow::StatusChanged() {
  statusLine->Refresh();
}

}  // namespace brannoc
