// The program entry: the application object, the one window, and the event loop.
#include <QApplication>
#include <memory>

#include "platform/qt/application.h"
#include "window/form1.h"

namespace {

// Builds the window and runs the loop until it closes. The window is freed before this returns.
void RunMainWindow() {
  std::unique_ptr<brannoc::TForm1> form;
  try {
    form = std::make_unique<brannoc::TForm1>();
  } catch (...) {
    brannoc::Form1 = nullptr;
    throw;
  }
  brannoc::Form1 = form.get();
  form->show();
  QApplication::exec();
  brannoc::Form1 = nullptr;
}

}  // namespace

// The program takes no arguments of its own; Qt is given them because it requires them.
int main(int argc, char* argv[]) {
  QApplication qtApplication(argc, argv);
  brannoc::TApplication& application = brannoc::Application();
  application.Initialize();
  application.Title = QStringLiteral("Brannoc");
  try {
    RunMainWindow();
  } catch (const brannoc::Exception& error) {
    application.ShowException(error);
  }
  return 0;
}
