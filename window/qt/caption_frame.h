// A titled frame whose caption sits on its top line: the line runs through the middle of the
// caption's text and the caption's background breaks it. The window's controls were placed for
// frames drawn this way, so a control 16 pixels below a frame's top stands clear of the line.
#pragma once

#include <QGroupBox>
#include <QRect>

namespace brannoc {

// A group box drawn with its caption on the top line, at the left. Only plain boxes are drawn:
// the flat, checkable and alignment settings are not. A layout set on it still keeps Qt's room for
// a caption above the line.
class CaptionFrame : public QGroupBox {
 public:
  CaptionFrame(const QString& caption, QWidget* parent);

  // Where the caption's text stands, in the frame's coordinates: one line of the frame's font,
  // from the frame's top, indented from its left edge. Empty when there is no caption.
  QRect CaptionRect() const;

  // The rectangle drawn as the frame: the frame's whole width, from the middle of the caption's
  // line down to the frame's bottom.
  QRect LineRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace brannoc
