/*
 * Runs a modal file chooser, built anew for each Execute, and keeps the confirmed path between
 * calls. Filter and DefaultExt are put into Qt's forms before it opens. While it runs, open_
 * points at the dialog, so FileName answers with the live selection; otherwise it answers from
 * fileName_.
 */
#include "platform/qt/open_dialog.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QWidget>

namespace brannoc {
namespace {

// The filters are written with the Windows reading of patterns, where "*.*" matches every name;
// Qt would take it literally and hide files without an extension.
QString QtPattern(const QString& pattern) {
  return pattern.trimmed() == QStringLiteral("*.*") ? QStringLiteral("*") : pattern;
}

// "*.kdv" and ".kdv" both name the suffix "kdv".
QString SuffixOf(const QString& defaultExt) {
  QString suffix = defaultExt;
  // Strips every leading star and dot, so "*.*" leaves an empty suffix.
  while (suffix.startsWith(QLatin1Char('*')) || suffix.startsWith(QLatin1Char('.')))
    suffix.remove(0, 1);
  return suffix;
}

QWidget* DialogParent(QObject* owner) {
  if (auto* widget = qobject_cast<QWidget*>(owner)) return widget->window();
  return QApplication::activeWindow();
}

}  // namespace

QStringList NameFilters(const QString& filter) {
  const QStringList parts = filter.split(QLatin1Char('|'));
  QStringList filters;
  // Takes the parts in pairs and drops a last name without a pattern: "A|*.a|B" has three parts
  // and gives only "A (*.a)". An empty filter splits into one part and gives no entries.
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
    filters << QStringLiteral("%1 (%2)").arg(parts[i], QtPattern(parts[i + 1]));
  return filters;
}

OpenDialog::OpenDialog(QObject* owner) : QObject(owner) {}

OpenDialog::~OpenDialog() = default;

bool OpenDialog::Execute() {
  QFileDialog dialog(DialogParent(parent()));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setWindowModality(Qt::ApplicationModal);
  const QStringList filters = NameFilters(Filter);
  if (!filters.isEmpty()) dialog.setNameFilters(filters);
  dialog.setDefaultSuffix(SuffixOf(DefaultExt));
  if (!fileName_.isEmpty()) dialog.selectFile(QDir::fromNativeSeparators(fileName_));

  open_ = &dialog;
  const bool confirmed = dialog.exec() == QDialog::Accepted;
  const QStringList chosen = dialog.selectedFiles();
  // The dialog is a local object, so FileName would follow a dangling pointer if this stayed set
  // after the return.
  open_ = nullptr;
  if (!confirmed || chosen.isEmpty()) return false;
  fileName_ = QDir::toNativeSeparators(chosen.first());
  return true;
}

QString OpenDialog::FileName() const {
  if (!open_) return fileName_;
  // value(0) gives an empty string when nothing is selected.
  return QDir::toNativeSeparators(open_->selectedFiles().value(0));
}

void OpenDialog::SetFileName(const QString& fileName) {
  fileName_ = fileName;
}

}  // namespace brannoc
