/*
 * Checks the gain slider from pointer height to painted pixels. gainAt is tested alone as the
 * scale; the fixture then drives a real slider with mouse and key events, watching gain() along
 * with the gainEdited and activated signals. The last test sets gains directly and samples the
 * rendered knob, fill and track.
 */
#include "ui/VerticalGainSlider.h"

#include "UiTest.h"

#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

#include <cmath>

using namespace tolvo;
using tolvo::test::UiTest;

TEST(VerticalGainSliderScale, PointerHeightGivesWholeDecibelsClamped) {
    struct Case {
        double y, gain;
    };
    // The 48 dB range is spread over 116 pixels, so the gain is 24 - 48 * y / 116 before rounding:
    // y = 60 gives -0.83 and so -1, while 1.2 gives 23.50 and so 24. Heights off the track clamp
    // to the ends.
    const Case cases[] = {
        {0, 24}, {116, -24}, {58, 0}, {59, 0}, {60, -1}, {57, 0}, {56, 1}, {-500, 24}, {1000, -24},
        {1.2, 24}, {114.8, -24}, // within half a decibel of the ends
    };
    for (const auto& c : cases) EXPECT_EQ(VerticalGainSlider::gainAt(c.y, 116), c.gain) << "y " << c.y;
    // -0.0 compares equal to 0, so the table above cannot tell them apart; the sign bit can.
    EXPECT_FALSE(std::signbit(VerticalGainSlider::gainAt(59, 116))); // -0.41 rounds to 0, not -0
}

class VerticalGainSliderInput : public UiTest {
protected:
    void SetUp() override {
        slider.resize(56, slider.sizeHint().height());
        slider.setActive(true);
    }
    // A point on the track strip `y` below the track's top.
    QPoint onTrack(double y) const {
        const QRectF t = slider.trackRect();
        return QPointF(t.center().x(), t.top() + y).toPoint();
    }
    void moveTo(QPoint p) {
        // A move carries no button of its own; the held left button goes in the buttons argument.
        // Sending the event directly lets a test use points far outside the widget.
        QMouseEvent move(QEvent::MouseMove, p, slider.mapToGlobal(p), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&slider, &move);
    }

    VerticalGainSlider slider{"Mid"};
};

TEST_F(VerticalGainSliderInput, DragFollowsThePointerAndWritesOnlyChanges) {
    QSignalSpy edits(&slider, &VerticalGainSlider::gainEdited);
    QSignalSpy activations(&slider, &VerticalGainSlider::activated);

    QTest::mousePress(&slider, Qt::LeftButton, {}, onTrack(60));
    ASSERT_EQ(edits.count(), 1);
    EXPECT_EQ(edits.at(0).at(0).toDouble(), -1);
    EXPECT_EQ(activations.count(), 1); // selected on the press itself

    moveTo(onTrack(60)); // the same height writes nothing
    EXPECT_EQ(edits.count(), 1);
    // activated fires again on a move even when the gain stays the same, unlike gainEdited.
    EXPECT_EQ(activations.count(), 2);

    moveTo(onTrack(-400)); // far above the track
    moveTo(QPoint(-3000, -3000)); // far off the slider altogether
    EXPECT_EQ(slider.gain(), 24);
    moveTo(onTrack(900)); // far below
    EXPECT_EQ(slider.gain(), -24);
    QTest::mouseRelease(&slider, Qt::LeftButton, {}, onTrack(900));

    const auto last = edits.count();
    // moveTo still reports the left button as held, so it is the release above that has to end the
    // drag.
    moveTo(onTrack(0)); // no button held: not a drag
    EXPECT_EQ(edits.count(), last);
    EXPECT_EQ(slider.gain(), -24);
}

TEST_F(VerticalGainSliderInput, PressOffTheStripSelectsWithoutChangingTheGain) {
    QSignalSpy edits(&slider, &VerticalGainSlider::gainEdited);
    QSignalSpy activations(&slider, &VerticalGainSlider::activated);
    const int labelY = static_cast<int>(slider.trackRect().bottom()) + 10;
    QTest::mouseClick(&slider, Qt::LeftButton, {}, QPoint(slider.width() / 2, labelY));
    QTest::mouseClick(&slider, Qt::LeftButton, {}, QPoint(1, static_cast<int>(slider.trackRect().center().y())));
    EXPECT_EQ(activations.count(), 2);
    EXPECT_EQ(edits.count(), 0);
    EXPECT_EQ(slider.gain(), 0);
}

TEST_F(VerticalGainSliderInput, KeysStepWholeDecibelsWithinRange) {
    QSignalSpy edits(&slider, &VerticalGainSlider::gainEdited);
    QTest::keyClick(&slider, Qt::Key_Up);
    EXPECT_EQ(slider.gain(), 1);
    QTest::keyClick(&slider, Qt::Key_Down);
    QTest::keyClick(&slider, Qt::Key_Down);
    EXPECT_EQ(slider.gain(), -1);

    // setGain keeps the fraction, and a step goes to the neighbouring whole value rather than
    // adding 1: from 5.5, Up gives 6 and Down gives 5, not 6.5 and 4.5.
    slider.setGain(5.5); // a preset's value lands on the next whole decibel
    QTest::keyClick(&slider, Qt::Key_Up);
    EXPECT_EQ(slider.gain(), 6);
    slider.setGain(5.5);
    QTest::keyClick(&slider, Qt::Key_Down);
    EXPECT_EQ(slider.gain(), 5);

    slider.setGain(24);
    // Counted after setGain, so that only the key press is measured.
    const auto before = edits.count();
    QTest::keyClick(&slider, Qt::Key_Up); // already at the top: nothing to write
    EXPECT_EQ(edits.count(), before);
    EXPECT_EQ(slider.gain(), 24);
    EXPECT_EQ(slider.accessibleName(), QStringLiteral("Mid"));

    struct Key {
        double from;
        Qt::Key key;
        double gain;
    };
    // Page keys move by 6 and drop a fraction towards the starting value: 5.5 + 6 = 11.5 lands on
    // 11, and -5.5 - 6 = -11.5 on -11. 20 + 6 is held at 24. Home is the bottom of the range and
    // End the top, wherever the gain started.
    const Key keys[] = {{0, Qt::Key_PageUp, 6},   {5.5, Qt::Key_PageUp, 11},   {20, Qt::Key_PageUp, 24},
                        {0, Qt::Key_PageDown, -6}, {-5.5, Qt::Key_PageDown, -11}, {-21, Qt::Key_PageDown, -24},
                        {3, Qt::Key_Home, -24},   {3, Qt::Key_End, 24}};
    for (const auto& k : keys) {
        slider.setGain(k.from);
        QTest::keyClick(&slider, k.key);
        EXPECT_EQ(slider.gain(), k.gain) << QTest::toString(k.key) << " from " << k.from;
    }
}

TEST_F(VerticalGainSliderInput, KnobAndFillFollowTheGain) {
    using tolvo::test::pixelAt;
    const QRectF t = slider.trackRect();
    const double cx = t.center().x();
    slider.setActive(false);

    slider.setGain(0); // flat: the knob's centre rests (116 - 13) / 2 above the bottom, plus its radius
    QImage image = tolvo::test::renderAt(slider);
    // 51.5 + 5 puts the centre 56.5 above the track's bottom.
    const double knobCentre = t.bottom() - (116 - 13) / 2.0 - 5;
    EXPECT_EQ(pixelAt(image, {cx, knobCentre}), QColor(Qt::white));
    // Below the knob the gradient fill; above it only the faint track.
    EXPECT_GT(pixelAt(image, {cx, t.bottom() - 10}).alpha(), 240);
    EXPECT_LT(pixelAt(image, {cx, t.top() + 10}).alpha(), 40);

    slider.setGain(-24); // the knob sits on the bottom of the track
    image = tolvo::test::renderAt(slider);
    EXPECT_EQ(pixelAt(image, {cx, t.bottom() - 5}), QColor(Qt::white));
    // 20 above the bottom is clear of the knob, so just the faint track should show there.
    EXPECT_LT(pixelAt(image, {cx, t.bottom() - 20}).alpha(), 40);

    slider.setDimmed(true);
    image = tolvo::test::renderAt(slider);
    // The knob is opaque white when not dimmed, so its alpha shows the dimming directly: 0.4 * 255
    // = 102.
    EXPECT_NEAR(pixelAt(image, {cx, t.bottom() - 5}).alpha(), 102, 3); // 40 %
}
