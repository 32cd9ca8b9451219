#include "platform/qt/application.h"

#include <QApplication>
#include <QFileInfo>
#include <QPointer>
#include <QWidget>

#include "platform/qt/dispatch.h"

namespace brannoc {
namespace {

// Ends a drag or a dropped-down list before the box takes over the input.
void CancelMouseCapture() {
  if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
  if (QWidget* grabber = QWidget::mouseGrabber()) grabber->releaseMouse();
}

void ShowMessageBox(QMessageBox::Icon icon, const QString& caption, const QString& text) {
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
      [this](QObject* sender, std::exception_ptr error) { HandleException(sender, error); });
}

void TApplication::HandleException(QObject*, std::exception_ptr error) {
  if (!error) return;
  CancelMouseCapture();
  try {
    std::rethrow_exception(error);
  } catch (const EAbort&) {
  } catch (const Exception& known) {
    ShowException(known);
  } catch (const std::exception& other) {
    ShowGenericReport(other.what());
  } catch (...) {
    ShowGenericReport("unknown exception");
  }
}

void TApplication::ShowException(const Exception& error) {
  Present(QMessageBox::Critical, Title, QString::fromLocal8Bit(WithFullStop(error.Message())));
}

void TApplication::SetMessagePresenter(MessagePresenter presenter) {
  presenter_ = std::move(presenter);
}

void TApplication::Present(QMessageBox::Icon icon, const QString& caption, const QString& text) {
  ++showing_;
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

void TApplication::ShowGenericReport(const std::string& description) {
  const QString text = QStringLiteral("Exception in module %1: %2")
                           .arg(ModuleName(), QString::fromLocal8Bit(description));
  Present(QMessageBox::Critical, QStringLiteral("Application Error"), text);
}

TApplication& Application() {
  static TApplication application;
  return application;
}

}  // namespace brannoc
