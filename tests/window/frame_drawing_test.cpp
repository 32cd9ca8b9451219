// How the window's two frames are drawn: each caption sits on its frame's top line, which it
// breaks, and no line or caption of a frame runs through a radio button placed inside the frame.
#include <gtest/gtest.h>

#include <QEvent>
#include <QGroupBox>
#include <QImage>
#include <QRadioButton>
#include <QTest>
#include <vector>

#include "tests/support/system_serial.h"
#include "window/qt/main_window.h"
#include "window/qt/radio_group.h"

namespace brannoc {
namespace {

// Swallows the paint events of the widgets it watches; their children still paint themselves.
class PaintBlocker : public QObject {
 protected:
  bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::Paint; }
};

// The window rendered twice, as it is and with the frames' own painting left out: the pixels that
// differ are what the frames draw themselves (their lines and captions, nothing else), as far as
// it shows in the window.
class FrameDrawing : public ::testing::Test {
 protected:
  void SetUp() override {
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    withFrames = Grab();
    PaintBlocker blocker;
    for (QGroupBox* frame : Frames()) frame->installEventFilter(&blocker);
    withoutFrames = Grab();
    for (QGroupBox* frame : Frames()) frame->removeEventFilter(&blocker);
    ASSERT_EQ(withFrames.size(), form.size()) << "the scans count in unscaled window pixels";
  }

  QImage Grab() { return form.grab().toImage().convertToFormat(QImage::Format_RGB32); }

  std::vector<QGroupBox*> Frames() const { return {form.rateFrame, form.formatGroup}; }

  // Whether a frame painted the window's pixel at `at`.
  bool FrameAt(QPoint at) const { return withFrames.pixel(at) != withoutFrames.pixel(at); }

  // The frame pixels in `area`, in window coordinates.
  std::vector<QPoint> FramePixelsIn(const QRect& area) const {
    std::vector<QPoint> found;
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x)
        if (FrameAt({x, y})) found.push_back({x, y});
    return found;
  }

  MainWindow form{test::SystemSerial()};
  QImage withFrames;
  QImage withoutFrames;
};

TEST_F(FrameDrawing, NoFramePixelFallsInsideARadioButton) {
  struct Button {
    const char* owner;
    QRadioButton* button;
  };
  std::vector<Button> buttons{{"rate", form.dontSendButton},
                              {"rate", form.oneSecondButton},
                              {"rate", form.fiveSecondsButton},
                              {"rate", form.typedIntervalButton}};
  for (QRadioButton* item : form.formatGroup->Buttons()) buttons.push_back({"format", item});

  for (const Button& b : buttons) {
    const QRect inWindow(b.button->mapTo(&form, QPoint(0, 0)), b.button->size());
    const std::vector<QPoint> hits = FramePixelsIn(inWindow);
    if (!hits.empty())
      ADD_FAILURE() << b.owner << " button \"" << b.button->text().toStdString() << "\" has "
                    << hits.size() << " frame pixels, the first at " << hits.front().x() << ","
                    << hits.front().y();
  }
}

TEST_F(FrameDrawing, EachTopLineRunsThroughItsCaptionWhichBreaksIt) {
  for (QGroupBox* frame : Frames()) {
    SCOPED_TRACE(frame->title().toStdString());
    const QRect box = frame->geometry();
    const int lineHeight = frame->fontMetrics().height();
    const QRect top(box.left(), box.top(), box.width(), 2 * lineHeight);

    // Away from the caption, at three quarters of the width, only the top line crosses the top.
    const int probeX = box.left() + box.width() * 3 / 4;
    ASSERT_LT(frame->fontMetrics().horizontalAdvance(frame->title()) + 16, box.width() * 3 / 4);
    int lineTop = -1;
    int lineBottom = -1;
    for (int y = top.top(); y <= top.bottom(); ++y) {
      if (!FrameAt({probeX, y})) {
        if (lineTop >= 0) break;
        continue;
      }
      if (lineTop < 0) lineTop = y;
      lineBottom = y;
    }
    ASSERT_GE(lineTop, 0) << "no top line near the frame's top";

    // The caption is what the frame drew near its top besides the line and its sides.
    QRect caption;
    for (const QPoint& p : FramePixelsIn(top.adjusted(4, 0, -4, 0)))
      if (p.y() < lineTop || p.y() > lineBottom) caption |= QRect(p, QSize(1, 1));
    ASSERT_FALSE(caption.isEmpty()) << "no caption drawn";

    EXPECT_LT(caption.top(), lineTop) << "the caption's text should reach above the line";
    EXPECT_GT(caption.bottom(), lineBottom) << "the caption's text should reach below the line";
    bool lineLeftOfCaption = true;
    bool lineAtCaption = false;
    for (int y = lineTop; y <= lineBottom; ++y) {
      lineLeftOfCaption &= FrameAt({box.left() + 3, y});
      lineAtCaption |= FrameAt({caption.left() - 1, y}) || FrameAt({caption.right() + 1, y});
    }
    EXPECT_TRUE(lineLeftOfCaption) << "the line should start left of the caption";
    EXPECT_FALSE(lineAtCaption) << "the line should stop short of the caption on both sides";
  }
}

}  // namespace
}  // namespace brannoc
