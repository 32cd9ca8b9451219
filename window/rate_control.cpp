// The send-rate handlers: they set the sending switch and the timer's interval.
#include <QLineEdit>
#include <cstdint>

#include "platform/float_convert.h"
#include "platform/qt/decimal_separator.h"
#include "platform/qt/timer.h"
#include "window/main_window.h"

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

void MainWindow::DontSendClick(TObject*) {
  sender_.sending = false;
}

void MainWindow::OneSecondClick(TObject*) {
  sendTimer->SetInterval(kOneSecond);
  sender_.sending = true;
}

void MainWindow::FiveSecondsClick(TObject*) {
  sendTimer->SetInterval(kFiveSeconds);
  sender_.sending = true;
}

// Every failure, of the conversion or of the timer, falls back to 5000 ms without a message; only
// a failure of that fallback itself leaves the handler.
void MainWindow::TypedIntervalClick(TObject*) {
  try {
    sendTimer->SetInterval(TypedInterval(*intervalEdit));
    sender_.sending = true;
  } catch (...) {
    sendTimer->SetInterval(kFallbackInterval);
  }
}

void MainWindow::IntervalEditChange(TObject*) {
  try {
    sendTimer->SetInterval(TypedInterval(*intervalEdit));
  } catch (...) {
    sendTimer->SetInterval(kFallbackInterval);
  }
}

}  // namespace brannoc
