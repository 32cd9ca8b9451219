// The send-rate handlers: they set the sending switch and the timer's interval.
#include <QLineEdit>
#include <cstdint>

#include "platform/float_convert.h"
#include "platform/qt/decimal_separator.h"
#include "platform/qt/timer.h"
#include "transmit/send_cycle.h"
#include "window/form1.h"

namespace brannoc {
namespace {

constexpr std::uint32_t kOneSecond = 1000;
constexpr std::uint32_t kFiveSeconds = 5000;
// Where a bad entry or a refused timer leaves the interval.
constexpr std::uint32_t kFallbackInterval = kFiveSeconds;

std::uint32_t TypedInterval(const QLineEdit& edit) {
  return IntervalFromText(edit.text().toLocal8Bit().toStdString(), DecimalSeparator());
}

}  // namespace

void TForm1::RadioButton1Click(TObject*) {
  SendEnabled = false;
}

void TForm1::RadioButton2Click(TObject*) {
  Timer1->SetInterval(kOneSecond);
  SendEnabled = true;
}

void TForm1::RadioButton3Click(TObject*) {
  Timer1->SetInterval(kFiveSeconds);
  SendEnabled = true;
}

// Every failure, of the conversion or of the timer, falls back to 5000 ms without a message; only
// a failure of that fallback itself leaves the handler.
void TForm1::RadioButton4Click(TObject*) {
  try {
    Timer1->SetInterval(TypedInterval(*IntervalEdit));
    SendEnabled = true;
  } catch (...) {
    Timer1->SetInterval(kFallbackInterval);
  }
}

void TForm1::IntervalEditChange(TObject*) {
  try {
    Timer1->SetInterval(TypedInterval(*IntervalEdit));
  } catch (...) {
    Timer1->SetInterval(kFallbackInterval);
  }
}

}  // namespace brannoc
