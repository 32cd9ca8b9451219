#include "platform/qt/decimal_separator.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLocale>
#include <QPointer>

namespace brannoc {
namespace {

struct SeparatorState {
  std::string separator = ".";
  bool read = false;
  std::function<QString()> source;
};

SeparatorState& State() {
  static SeparatorState state;
  return state;
}

QString LocaleDecimalSymbol() {
  const auto& source = State().source;
  return source ? source() : QLocale::system().decimalPoint();
}

// The first character, a surrogate pair included.
std::string FirstCharacter(const QString& text) {
  if (text.isEmpty()) return ".";
  const qsizetype length = text.front().isHighSurrogate() && text.size() > 1 ? 2 : 1;
  const std::string bytes = text.left(length).toLocal8Bit().toStdString();
  return bytes.empty() ? "." : bytes;
}

void ReadDecimalSeparator() {
  State().separator = FirstCharacter(LocaleDecimalSymbol());
  State().read = true;
}

// Sees every event of the application; reads the separator again on a locale change.
class LocaleWatcher : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::LocaleChange) ReadDecimalSeparator();
    return QObject::eventFilter(watched, event);
  }
};

void StartFollowingLocale() {
  static QPointer<LocaleWatcher> watcher;
  ReadDecimalSeparator();
  QCoreApplication* application = QCoreApplication::instance();
  if (!application || watcher) return;
  watcher = new LocaleWatcher(application);
  application->installEventFilter(watcher);
}

}  // namespace

// Runs as each application object is constructed (at once if one exists already).
Q_COREAPP_STARTUP_FUNCTION(StartFollowingLocale)

const std::string& DecimalSeparator() {
  if (!State().read) ReadDecimalSeparator();
  return State().separator;
}

void SetDecimalSymbolSource(std::function<QString()> source) {
  State().source = std::move(source);
}

}  // namespace brannoc
