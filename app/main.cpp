// The program entry: the application object, the one window, and the event loop.
#include <QApplication>
#include <memory>

#include "platform/qt/application.h"
#include "window/main_window.h"

// The program takes no arguments of its own; Qt is given them because it requires them.
int main(int argc, char* argv[]) {
  QApplication qtApplication(argc, argv);
  brannoc::TApplication& application = brannoc::Application();
  application.Initialize();
  application.Title = QStringLiteral("Brannoc");
  try {
    // Freed before the application object: its destructor ends a write in flight and closes the
    // port, so closing the window ends the program at once even while a line is stuck.
    const auto window = std::make_unique<brannoc::MainWindow>();
    window->show();
    QApplication::exec();
  } catch (const brannoc::Exception& error) {
    application.ShowException(error);
  }
  return 0;
}
