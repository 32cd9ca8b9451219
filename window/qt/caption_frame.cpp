#include "window/qt/caption_frame.h"

#include <qdrawutil.h>

#include <QPainter>
#include <QRegion>
#include <QStyle>

namespace brannoc {
namespace {

constexpr int kCaptionLeft = 8;  // from the frame's left edge to the caption's text
constexpr int kCaptionGap = 2;   // the line stops this far from either end of the text

constexpr int kTextFlags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic;

}  // namespace

CaptionFrame::CaptionFrame(const QString& caption, QWidget* parent) : QGroupBox(caption, parent) {}

QRect CaptionFrame::CaptionRect() const {
  if (title().isEmpty()) return {};
  const QFontMetrics metrics = fontMetrics();
  return {kCaptionLeft, 0, metrics.size(Qt::TextShowMnemonic, title()).width(), metrics.height()};
}

QRect CaptionFrame::LineRect() const {
  const int top = fontMetrics().height() / 2;
  return rect().adjusted(0, top, 0, 0);
}

// Qt's own group box puts its caption above the line; this one draws both itself.
void CaptionFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect caption = CaptionRect();
  QRegion outsideCaption(rect());
  if (!caption.isEmpty()) outsideCaption -= caption.adjusted(-kCaptionGap, 0, kCaptionGap, 0);
  painter.setClipRegion(outsideCaption);
  // An etched line: dark, with a light line beside it inside and along the outer right and bottom.
  qDrawShadeRect(&painter, LineRect(), palette(), /*sunken=*/true, /*lineWidth=*/1,
                 /*midLineWidth=*/0);
  painter.setClipping(false);
  style()->drawItemText(&painter, caption, kTextFlags, palette(), isEnabled(), title(),
                        QPalette::WindowText);
}

}  // namespace brannoc
