/*
 * Turns exceptions that escape event handlers into modal error boxes. Initialize hooks
 * HandleException into the dispatcher, and ReportOf then decides whether there is anything to show
 * and in what words; ShowException takes its text straight from the exception. Both end in
 * Present, which counts open boxes and uses the installed presenter or, without one, the real
 * message box.
 */
#include "platform/qt/application.h"

#include <QApplication>
#include <QFileInfo>
#include <QPointer>
#include <QWidget>

#include "platform/exception_report.h"
#include "platform/qt/dispatch.h"

namespace brannoc {
namespace {

// Ends a drag or a dropped-down list before the box takes over the input.
void CancelMouseCapture() {
  if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
  if (QWidget* grabber = QWidget::mouseGrabber()) grabber->releaseMouse();
}

void ShowMessageBox(QMessageBox::Icon icon, const QString& caption, const QString& text) {
  // The box runs its own event loop, in which this window may be destroyed; the QPointer then
  // turns null and the activation below is skipped.
  QPointer<QWidget> previouslyActive = QApplication::activeWindow();
  QMessageBox box(icon, caption, text, QMessageBox::Ok);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
  if (previouslyActive) previouslyActive->activateWindow();
}

QString ModuleName() {
  return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

}  // namespace

TApplication::TApplication() : Title(QStringLiteral("Brannoc")) {}

void TApplication::Initialize() {
  SetExceptionHandler(
      [this](QObject* sender, const std::exception_ptr& error) { HandleException(sender, error); });
}

void TApplication::HandleException(QObject*, const std::exception_ptr& error) {
  if (!error) return;
  CancelMouseCapture();
  const std::optional<ExceptionReport> report =
      ReportOf(error, Title.toLocal8Bit().toStdString(), ModuleName().toLocal8Bit().toStdString());
  if (report)
    Present(QMessageBox::Critical, QString::fromLocal8Bit(report->caption),
            QString::fromLocal8Bit(report->text));
}

void TApplication::ShowException(const Exception& error) {
  Present(QMessageBox::Critical, Title, QString::fromLocal8Bit(WithFullStop(error.Message())));
}

void TApplication::SetMessagePresenter(MessagePresenter presenter) {
  presenter_ = std::move(presenter);
}

void TApplication::Present(QMessageBox::Icon icon, const QString& caption, const QString& text) {
  ++showing_;
  // Counting down in a destructor keeps ShowingException right even when a presenter throws. A
  // count, not a flag, because boxes can nest: 0, 1, 2, 1, 0.
  struct Done {
    int& count;
    ~Done() { --count; }
  } done{showing_};
  if (presenter_) {
    presenter_(icon, caption, text);
  } else {
    ShowMessageBox(icon, caption, text);
  }
}

TApplication& Application() {
  static TApplication application;
  return application;
}

}  // namespace brannoc
