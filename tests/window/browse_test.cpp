// The Browse command: confirm, cancel, and what the file to send is.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include "platform/qt/open_dialog.h"
#include "tests/support/system_serial.h"
#include "tests/window/support/qt_test_environment.h"
#include "window/qt/main_window.h"

namespace brannoc {
namespace {

// Works the real file dialog behind the window's Browse button and checks the two places where a
// choice can show up: the path held by openDialog and the text in fileEdit. Each fixture test
// starts with a fresh folder of small files and a new window. What to do in the dialog is handed
// over first and the click follows, since the click returns only once the dialog has closed. The
// parsing of filter strings is tested on its own, without a window.
class Browse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.isValid());
    first = MakeFile("first.kdv");
    second = MakeFile("second.dat");
    extensionless = MakeFile("third");
    // Both third and third.kdv exist, so the dialog can accept either name, and the comparison
    // alone tells whether the extension was added.
    withDefaultExt = MakeFile("third.kdv");
  }

  QString MakeFile(const QString& name) {
    const QString path = folder.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("data");
    return QDir::toNativeSeparators(path);
  }

  // Clicks Browse; `operate` runs on the open dialog.
  void BrowseWith(std::function<void(QFileDialog*)> operate) {
    test::WhenModalAppears<QFileDialog>(std::move(operate));
    form.browseButton->click();
  }

  // Declared before form: members are destroyed in reverse order, so the window goes first and the
  // folder with its files after it.
  QTemporaryDir folder;
  QString first;
  QString second;
  QString extensionless;
  QString withDefaultExt;
  MainWindow form{test::SystemSerial()};
};

TEST_F(Browse, ConfirmShowsAndKeepsTheFullPath) {
  BrowseWith([this](QFileDialog* dialog) {
    dialog->selectFile(QDir::fromNativeSeparators(first));
    static_cast<QDialog*>(dialog)->accept();  // public on QDialog
  });
  EXPECT_EQ(form.fileEdit->text(), first);
  EXPECT_EQ(form.openDialog->FileName(), first);
}

TEST_F(Browse, CancelChangesNothing) {
  BrowseWith([](QFileDialog* dialog) { dialog->reject(); });
  EXPECT_EQ(form.fileEdit->text(), "");
  EXPECT_EQ(form.openDialog->FileName(), "");

  form.openDialog->SetFileName(first);
  form.fileEdit->setText(first);
  BrowseWith([this](QFileDialog* dialog) {
    // Another file is selected at the moment of cancelling, so a dialog that kept its last
    // selection would show up here.
    dialog->selectFile(QDir::fromNativeSeparators(second));
    dialog->reject();
  });
  EXPECT_EQ(form.fileEdit->text(), first);
  EXPECT_EQ(form.openDialog->FileName(), first);
}

TEST_F(Browse, DialogStartsAtTheLastChoiceAndOffersEveryFile) {
  form.openDialog->SetFileName(first);
  BrowseWith([this](QFileDialog* dialog) {
    EXPECT_EQ(dialog->selectedFiles().value(0), QDir::fromNativeSeparators(first));
    EXPECT_EQ(dialog->nameFilters(), QStringList{"All Files (*)"});
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    dialog->reject();
  });
}

TEST_F(Browse, NameTypedWithoutExtensionGetsTheDefaultOne) {
  BrowseWith([this](QFileDialog* dialog) {
    EXPECT_EQ(dialog->defaultSuffix(), "kdv");
    dialog->selectFile(QDir::fromNativeSeparators(extensionless));
    static_cast<QDialog*>(dialog)->accept();  // public on QDialog
  });
  EXPECT_EQ(form.openDialog->FileName(), withDefaultExt);
}

TEST_F(Browse, WhileOpenTheFileNameIsTheCurrentSelection) {
  QString seenWhileOpen;
  BrowseWith([&](QFileDialog* dialog) {
    dialog->selectFile(QDir::fromNativeSeparators(second));
    // Read inside the callback, before reject() ends the dialog; afterwards the name falls back to
    // what it was.
    seenWhileOpen = form.openDialog->FileName();
    dialog->reject();
  });
  EXPECT_EQ(seenWhileOpen, second);
  EXPECT_EQ(form.openDialog->FileName(), "");
}

TEST_F(Browse, TypingIntoTheFileBoxDoesNotChangeTheFileToSend) {
  form.openDialog->SetFileName(first);
  form.fileEdit->setText(second);
  EXPECT_EQ(form.openDialog->FileName(), first);
  form.fileEdit->clear();
  EXPECT_EQ(form.openDialog->FileName(), first);
}

TEST(OpenDialogFilter, TurnsNamePatternPairsIntoDialogFilters) {
  EXPECT_EQ(NameFilters("All Files|*.*"), QStringList{"All Files (*)"});
  // Fields between the bars are taken two at a time, so four fields give two filters; *.* becomes
  // *, which also matches names without a dot.
  EXPECT_EQ(NameFilters("Samples|*.kdv|All Files|*.*"),
            QStringList({"Samples (*.kdv)", "All Files (*)"}));
  EXPECT_EQ(NameFilters(""), QStringList{});
}

}  // namespace
}  // namespace brannoc
