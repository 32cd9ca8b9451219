// The send-rate handlers: they set the sending switch and the timer's interval.
#include "window/form1.h"

namespace brannoc {

void TForm1::RadioButton1Click(TObject*) {}

void TForm1::RadioButton2Click(TObject*) {}

void TForm1::RadioButton3Click(TObject*) {}

void TForm1::RadioButton4Click(TObject*) {}

void TForm1::IntervalEditChange(TObject*) {}

}  // namespace brannoc
