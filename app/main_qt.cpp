// The program entry: --help and --version, then the application object, the one window, and the
// event loop.
#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QIcon>
#include <QStringList>
#include <cstdio>
#include <memory>
#include <optional>

#include "brannoc/version.h"
#include "platform/qt/application.h"
#include "platform/serial/serial_api.h"
#include "window/qt/main_window.h"

namespace {

// Answers --help and --version before the application object exists, so that both work where
// there is no display. Every other argument is left to Qt (-platform, -style, ...), which ignores
// what it does not know. Returns the exit status when the program ends here, nullopt to go on.
std::optional<int> AnswerInfoOptions(int argc, char* argv[]) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  QCommandLineParser parser;
  // Qt's own options are single-dash words: read as bundled letters, -reverse would hold -v.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  parser.setApplicationDescription(QStringLiteral(
      BRANNOC_DESCRIPTION ".\nQt's own options, such as -platform offscreen, are accepted too."));
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                QStringLiteral("Displays this help and ends."));
  const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                   QStringLiteral("Displays the version and ends."));
  parser.addOption(help);
  parser.addOption(version);
  // False for Qt's options, which this parser does not know: they are not errors here.
  parser.parse(arguments);
  if (parser.isSet(help)) {
    // Without an application object Qt cannot know the program's name and writes a placeholder.
    const QString usage = parser.helpText().replace(QStringLiteral("<executable_name>"),
                                                    QFileInfo(arguments.first()).fileName());
    std::fputs(qPrintable(usage), stdout);
    return 0;
  }
  if (parser.isSet(version)) {
    std::fputs(BRANNOC_NAME " " BRANNOC_VERSION "\n", stdout);
    return 0;
  }
  return std::nullopt;
}

}  // namespace

// Qt is given the arguments because it requires them and reads its own options from them.
int main(int argc, char* argv[]) {
  if (const std::optional<int> status = AnswerInfoOptions(argc, argv)) return *status;
  QApplication qtApplication(argc, argv);
  QApplication::setApplicationVersion(QStringLiteral(BRANNOC_VERSION));
  // The installed desktop entry and icon: a Wayland compositor matches the window to the entry by
  // this name, an X11 one takes the window's icon.
  QGuiApplication::setDesktopFileName(QStringLiteral(BRANNOC_APP_ID));
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral(BRANNOC_APP_ID)));
  brannoc::TApplication& application = brannoc::Application();
  application.Initialize();
  application.Title = QStringLiteral(BRANNOC_NAME);
  // The one serial backend, made before the window that sends through it and freed after it.
  const std::unique_ptr<brannoc::serial::SerialApi> serial = brannoc::serial::MakeSystemSerialApi();
  try {
    // Freed before the application object: its destructor ends a write in flight and closes the
    // port, so closing the window ends the program at once even while a line is stuck.
    const auto window = std::make_unique<brannoc::MainWindow>(*serial);
    window->show();
    QApplication::exec();
  } catch (const brannoc::Exception& error) {
    application.ShowException(error);
  }
  return 0;
}
