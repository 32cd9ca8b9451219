#include "window/form1.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <algorithm>

#include "platform/qt/application.h"
#include "platform/qt/dispatch.h"
#include "platform/qt/open_dialog.h"
#include "platform/qt/timer.h"
#include "transmit/send_cycle.h"
#include "window/caption_frame.h"
#include "window/form_scroller.h"
#include "window/radio_group.h"

namespace brannoc {

TForm1* Form1 = nullptr;

namespace {

// The window was laid out for a 4-pixel sizing frame and a 19-pixel caption bar, an outer size of
// 413 x 237; what is left is the client area the controls are placed in.
constexpr QPoint kWindowPosition(256, 112);
constexpr QSize kClientSize(405, 210);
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

QComboBox* NewComboBox(const QRect& geometry, const QStringList& items, const QString& text,
                       QWidget* parent) {
  auto* box = new QComboBox(parent);
  box->setEditable(true);
  box->setInsertPolicy(QComboBox::NoInsert);  // typed text is a setting, never a new item
  box->addItems(items);
  box->setCurrentIndex(static_cast<int>(items.indexOf(text)));
  box->setEditText(text);
  box->setGeometry(geometry);
  return box;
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
  explicit FormSettings(const TForm1& form) : form_(form) {}
  // The core works on bytes: texts in the local 8-bit encoding, the file name in the file
  // system's.
  std::string PortText() const override { return Bytes(form_.ComboBox1->currentText()); }
  std::string BaudText() const override { return Bytes(form_.ComboBox2->currentText()); }
  std::string FrameText() const override { return Bytes(form_.ComboBox3->currentText()); }
  int FormatIndex() const override { return form_.RadioGroup2->ItemIndex(); }
  std::string FileName() const override {
    return QFile::encodeName(form_.OpenDialog1->FileName()).toStdString();
  }

 private:
  static std::string Bytes(const QString& text) { return text.toLocal8Bit().toStdString(); }
  const TForm1& form_;
};

}  // namespace

TForm1::TForm1(QWidget* owner) : QWidget(owner, FormFlags()) {
  setWindowTitle(QStringLiteral("Brannoc"));
  setFont(FormFont());
  CreateControls();
  SetTabOrder();
  move(kWindowPosition);
  resize(kClientSize);
  scroller_ = new FormScroller(this, kClientSize);  // made smaller than its controls, it scrolls
  BindEvents();
}

TForm1::~TForm1() = default;

void TForm1::CreateControls() {
  CreateTopRow();
  CreateRateButtons();
  CreateBottomRow();
}

// Creation order is stacking order: the rate buttons lie above the "Interval" frame.
void TForm1::CreateTopRow() {
  Label1 = NewLabel(QStringLiteral("COM port:"), {26, 13}, this);
  ComboBox1 = NewComboBox({85, 7, 36, 21}, {"1", "2", "3", "4"}, "1", this);
  ComboBox2 =
      NewComboBox({320, 7, 66, 21}, {"300", "1200", "2400", "4800", "9600", "19200"}, "9600", this);
  Label2 = NewLabel(QStringLiteral("Baudrate:"), {264, 13}, this);
}

void TForm1::CreateRateButtons() {
  RadioGroup1 = new CaptionFrame(QStringLiteral("Interval"), this);
  RadioGroup1->setGeometry(272, 40, 113, 113);
  RadioGroup1->setFocusPolicy(Qt::NoFocus);
  RadioButton1 = NewRadioButton(QStringLiteral("Don't send"), {286, 56, 85, 14}, this);
  RadioButton2 = NewRadioButton(QStringLiteral("1 second"), {286, 80, 85, 13}, this);
  RadioButton3 = NewRadioButton(QStringLiteral("5 seconds"), {286, 104, 85, 14}, this);
  Timer1 = new TTimer(this);
  OpenDialog1 = new TOpenDialog(this);
  OpenDialog1->Filter = QStringLiteral("All Files|*.*");
  OpenDialog1->DefaultExt = QStringLiteral("*.kdv");
  RadioGroup2 = new TRadioGroup(QStringLiteral("Output Format"), this);
  RadioGroup2->setGeometry(24, 40, 225, 113);
  RadioGroup2->SetItems({"Dravel", "Vesk", "Zobrin", "Special"});
  RadioGroup2->SetItemIndex(0);
  RadioButton4 = NewRadioButton(QStringLiteral("Enter time:"), {286, 128, 81, 17}, this);

  rateButtons_ = new QButtonGroup(this);
  for (QRadioButton* button : RateButtons()) rateButtons_->addButton(button);
  RadioButton1->setChecked(true);
  MarkCheckedAsTabStop(RateButtons());
}

void TForm1::CreateBottomRow() {
  FileEdit = NewEdit({24, 176, 169, 21}, this);
  FileEditButton = new QPushButton(QStringLiteral("Browse"), this);
  FileEditButton->setGeometry(200, 176, 49, 25);
  IntervalEdit = NewEdit({272, 176, 113, 21}, this);
  Label3 = NewLabel(QStringLiteral("File to send"), {24, 160}, this);
  Label4 = NewLabel(QStringLiteral("Interval time in millisecs"), {272, 160}, this);
  Label5 = NewLabel(QStringLiteral("Parity:"), {130, 13}, this);
  ComboBox3 = NewComboBox({181, 7, 68, 21}, {"8N1", "7E1", "7O1", "7N1"}, "8N1", this);
}

void TForm1::SetTabOrder() {
  QList<QWidget*> order{ComboBox1, ComboBox2, RadioButton1, RadioButton2, RadioButton3};
  for (QRadioButton* item : RadioGroup2->Buttons()) order.append(item);
  order << RadioButton4 << FileEdit << FileEditButton << IntervalEdit << ComboBox3;
  for (qsizetype i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
}

void TForm1::BindEvents() {
  BindRateButton(RadioButton1, &TForm1::RadioButton1Click);
  BindRateButton(RadioButton2, &TForm1::RadioButton2Click);
  BindRateButton(RadioButton3, &TForm1::RadioButton3Click);
  BindRateButton(RadioButton4, &TForm1::RadioButton4Click);
  connect(FileEditButton, &QPushButton::clicked, this, [this] {
    DispatchEvent(FileEditButton, [this] { FileEditButtonClick(FileEditButton); });
  });
  connect(IntervalEdit, &QLineEdit::textChanged, this,
          [this] { DispatchEvent(IntervalEdit, [this] { IntervalEditChange(IntervalEdit); }); });
  Timer1->SetOnTimer([this] { Timer1Timer(Timer1); });
}

// The handler runs only when its button becomes the selected one.
void TForm1::BindRateButton(QRadioButton* button, Handler handler) {
  connect(button, &QRadioButton::toggled, this, [this, button, handler](bool checked) {
    MarkCheckedAsTabStop(RateButtons());
    if (checked) DispatchEvent(button, [this, button, handler] { (this->*handler)(button); });
  });
}

QList<QRadioButton*> TForm1::RateButtons() const {
  return {RadioButton1, RadioButton2, RadioButton3, RadioButton4};
}

void TForm1::Timer1Timer(TObject*) {
  // Ticks that fall due while an error box is open are skipped, so a failing setting shows one
  // box at a time rather than piling up a new one every interval.
  if (Application().ShowingException()) return;
  SendCycle(FormSettings(*this));
}

void TForm1::FileEditButtonClick(TObject*) {
  if (OpenDialog1->Execute()) FileEdit->setText(OpenDialog1->FileName());
}

}  // namespace brannoc
