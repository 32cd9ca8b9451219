// The application object: its title and the exception display that every handler's escaped
// exception ends in.
#pragma once

#include <QMessageBox>
#include <QString>
#include <exception>
#include <functional>
#include <string>

#include "platform/sysutils.h"

namespace brannoc {

class TApplication {
 public:
  // Shows one modal message box and returns once it is closed.
  using MessagePresenter =
      std::function<void(QMessageBox::Icon icon, const QString& caption, const QString& text)>;

  TApplication();

  // The caption of every exception message box.
  QString Title;

  // Makes this object the receiver of every exception that escapes a handler or a timer tick.
  void Initialize();

  // Ends any mouse capture and open popup, then shows the exception: nothing for EAbort, the
  // message box for an Exception, a generic "Application Error" report for anything else.
  void HandleException(QObject* sender, const std::exception_ptr& error);

  // Shows the message with a full stop added (see WithFullStop) in a modal error box under Title.
  void ShowException(const Exception& error);

  // True while an exception box is open.
  bool ShowingException() const { return showing_ > 0; }

  // Test seam: replaces the message box. An empty presenter restores the real one.
  void SetMessagePresenter(MessagePresenter presenter);

 private:
  void Present(QMessageBox::Icon icon, const QString& caption, const QString& text);

  MessagePresenter presenter_;
  int showing_ = 0;
};

// The one application object.
TApplication& Application();

}  // namespace brannoc
