// The file-open dialog: a modal chooser whose FileName, while it is open, is the path currently
// selected in it.
#pragma once

#include <QObject>
#include <QString>

class QFileDialog;

namespace brannoc {

class OpenDialog : public QObject {
 public:
  explicit OpenDialog(QObject* owner = nullptr);
  ~OpenDialog() override;

  // Entries "Name|pattern", separated by "|", e.g. "All Files|*.*".
  QString Filter;
  // Passed on to the dialog as the suffix for a name typed without one.
  QString DefaultExt;

  // Shows the dialog modally, starting at FileName. True when a file was confirmed; FileName then
  // holds its full path. Cancel leaves FileName as it was.
  bool Execute();

  // The confirmed path; while the dialog is open, the path currently selected in it ("" if none).
  QString FileName() const;
  void SetFileName(const QString& fileName);

 private:
  QString fileName_;
  QFileDialog* open_ = nullptr;
};

// Turns "Name|pattern|Name|pattern" into the dialog's "Name (pattern)" entries.
QStringList NameFilters(const QString& filter);

}  // namespace brannoc
