// The program's one window: every setting lives in its controls, read afresh by each tick.
#pragma once

#include <QList>
#include <QWidget>

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace brannoc {

class FormScroller;
class TOpenDialog;
class TRadioGroup;
class TTimer;

using TObject = QObject;

class TForm1 : public QWidget {
 public:
  explicit TForm1(QWidget* owner = nullptr);
  ~TForm1() override;

  // The controls, owned by the form (Qt parent), in the order they are created.
  QLabel* Label1;
  QComboBox* ComboBox1;
  QComboBox* ComboBox2;
  QLabel* Label2;
  QGroupBox* RadioGroup1;
  QRadioButton* RadioButton1;
  QRadioButton* RadioButton2;
  QRadioButton* RadioButton3;
  TTimer* Timer1;
  TOpenDialog* OpenDialog1;
  TRadioGroup* RadioGroup2;
  QRadioButton* RadioButton4;
  QLineEdit* FileEdit;
  QPushButton* FileEditButton;
  QLineEdit* IntervalEdit;
  QLabel* Label3;
  QLabel* Label4;
  QLabel* Label5;
  QComboBox* ComboBox3;

  // Event handlers; none of them looks at the sender.
  void RadioButton1Click(TObject* Sender);
  void RadioButton2Click(TObject* Sender);
  void RadioButton3Click(TObject* Sender);
  void Timer1Timer(TObject* Sender);
  void FileEditButtonClick(TObject* Sender);
  void RadioButton4Click(TObject* Sender);
  void IntervalEditChange(TObject* Sender);

 private:
  void CreateControls();
  void CreateTopRow();
  void CreateRateButtons();
  void CreateBottomRow();
  void SetTabOrder();
  void BindEvents();
  using Handler = void (TForm1::*)(TObject*);
  void BindRateButton(QRadioButton* button, Handler handler);
  QList<QRadioButton*> RateButtons() const;

  QButtonGroup* rateButtons_;
  FormScroller* scroller_;
};

// The one main window; null until it is built and when building it failed.
extern TForm1* Form1;

}  // namespace brannoc
