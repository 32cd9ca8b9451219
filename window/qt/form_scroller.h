// Scroll bars for a window whose controls stand at fixed positions: when the window is made
// smaller than the area its controls take, bars appear and scroll the controls; when it is large
// enough again, they go away and the controls are back where they were placed.
#pragma once

#include <QObject>
#include <QPoint>
#include <QSize>

class QScrollBar;
class QWidget;

namespace brannoc {

class FormScroller : public QObject {
 public:
  // `content` is the size the controls were laid out in, from the window's top left corner.
  FormScroller(QWidget* form, QSize content);

  // How far the controls are scrolled (0, 0 while everything fits).
  QPoint Offset() const { return offset_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Update();
  void ScrollTo(QPoint offset);

  QWidget* form_;
  QSize content_;
  QScrollBar* horizontal_;
  QScrollBar* vertical_;
  QPoint offset_;
};

}  // namespace brannoc
