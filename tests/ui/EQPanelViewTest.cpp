#include "ui/EQPanelView.h"

#include "control/EQController.h"
#include "control/EQSettings.h"
#include "control/LoginItem.h"
#include "control/SettingsStore.h"
#include "dsp/EQPresets.h"
#include "runtime/DeterministicMainLoop.h"
#include "audio/graph/AudioGraph.h"
#include "VirtualAudioSystem.h"
#include "ui/AppsList.h"
#include "ui/AccessibleFactory.h"
#include "ui/CapsuleButton.h"
#include "ui/CurveView.h"
#include "ui/CorrectionRow.h"
#include "ui/CreditsOverlay.h"
#include "ui/CreditsView.h"
#include "ui/DotMatrixText.h"
#include "ui/PresetPills.h"
#include "ui/OutputSlider.h"
#include "ui/ReadoutCard.h"
#include "ui/ScaledPanelWindow.h"
#include "ui/SpectrumView.h"
#include "ui/StatusDot.h"
#include "ui/TabularText.h"
#include "ui/TOLVOTheme.h"
#include "ui/ToggleSwitch.h"
#include "ui/VerticalGainSlider.h"

#include "ScratchDirectory.h"
#include "UiTest.h"

#include <QAccessible>
#include <QLabel>
#include <QUrl>
#include <QMimeData>
#include <QSlider>
#include <QTest>

#include <filesystem>
#include <fstream>

using namespace tolvo;
using tolvo::test::pixelAt;
using tolvo::test::renderAt;
using tolvo::test::UiTest;

namespace {

std::vector<EQBand> bandsOf(const EQPreset& preset) {
    EQConfig config = EQConfig::defaultConfig();
    preset.applyTo(config);
    return config.bands;
}

const EQPreset& preset(const std::string& name) {
    for (const auto& p : EQPresets::all())
        if (p.name == name) return p;
    throw std::out_of_range(name);
}

// `color` composed over `background`, as the screen shows a translucent colour.
QColor over(const QColor& color, const QColor& background) {
    const double a = color.alphaF();
    auto mix = [a](double c, double b) { return static_cast<int>(std::lround(c * 255 * a + b * 255 * (1 - a))); };
    return QColor(mix(color.redF(), background.redF()), mix(color.greenF(), background.greenF()),
                  mix(color.blueF(), background.blueF()));
}

bool near(const QColor& a, const QColor& b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

bool isYellow(const QColor& c) { return near(c, TOLVOTheme::yellow(), 6); }

double lightness(const QColor& c) { return c.lightnessF(); }

} // namespace

TEST(EQPanelTexts, StatusTextAndColourFollowTheStatus) {
    const auto flat = EQConfig::defaultConfig().bands;
    const auto rock = bandsOf(preset("Rock"));
    const QColor red(255, 90, 90);
    struct Case {
        EQController::Status status;
        std::vector<EQBand> bands;
        QString text;
        QColor color;
    };
    const Case cases[] = {
        {EQStatus::Capturing{0.5f, 0}, flat, "Speakers · 48 kHz", TOLVOTheme::yellow()},
        {EQStatus::Capturing{0.5f, 3}, rock, "Speakers · 48 kHz · 3 glitches/s · ROCK", TOLVOTheme::yellow()},
        {EQStatus::Capturing{0.5f, -1}, flat, "Speakers · 48 kHz", TOLVOTheme::yellow()},
        {EQStatus::Failed{"Couldn't start"}, rock, "Couldn't start", red},
        {EQStatus::Off{}, flat, "Off — audio untouched", TOLVOTheme::white(0.25)},
        {EQStatus::Off{}, rock, "Off — audio untouched · ROCK", TOLVOTheme::white(0.25)},
        {EQStatus::Starting{}, bandsOf(preset("AirPods")), "Starting… · AIRPODS", TOLVOTheme::white(0.4)},
        {EQStatus::Idle{}, flat, "Speakers · 48 kHz", TOLVOTheme::white(0.4)},
        {EQStatus::PermissionDenied{}, rock, "Needs access to the sound server", red},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EQPanelView::statusText(c.status, "Speakers · 48 kHz", c.bands), c.text);
        EXPECT_EQ(EQPanelView::statusColor(c.status), c.color) << c.text.toStdString();
    }
    auto nudged = rock;
    nudged[2].gain += 0.5; // half a decibel off the preset is no longer it
    EXPECT_EQ(EQPanelView::presetSuffix(nudged), QString());
}

TEST(EQPanelTexts, ReadoutFormats) {
    EXPECT_EQ(EQPanelView::frequencyLabel(30), "30 Hz");
    EXPECT_EQ(EQPanelView::frequencyLabel(125), "125 Hz");
    EXPECT_EQ(EQPanelView::frequencyLabel(999.6), "1000 Hz");
    EXPECT_EQ(EQPanelView::frequencyLabel(2000), "2 kHz");
    EXPECT_EQ(EQPanelView::frequencyLabel(8000), "8 kHz");
    EXPECT_EQ(EQPanelView::gainText(5.5), "+5");
    EXPECT_EQ(EQPanelView::gainText(-0.5), "+0");
    EXPECT_EQ(EQPanelView::gainText(-12), "-12");
    EXPECT_EQ(EQPanelView::gainText(24), "+24");
    EXPECT_EQ(EQPanelView::outputGainText(0), "+0.0");
    EXPECT_EQ(EQPanelView::outputGainText(-2.5), "-2.5");
    EXPECT_EQ(EQPanelView::outputGainText(6), "+6.0");
}

// A panel on the shared controller, with the settings and the login entry in a scratch folder.
class EQPanelViewTest : public UiTest {
protected:
    void SetUp() override {
        scratch.exportAs("XDG_CONFIG_HOME", "config");
        scratch.exportAs("TMPDIR");
        // Fresh from the (empty) settings; nothing here starts audio.
        EQController::replaceSharedForTesting(EQController::Dependencies{});
    }
    void TearDown() override {
        panel.reset();
        EQController::replaceSharedForTesting(std::nullopt);
        SettingsStore::flush(); // before the folder goes
    }

    static EQController& controller() { return EQController::shared(); }

    EQPanelView& makePanel() {
        panel = std::make_unique<EQPanelView>(controller());
        layOut();
        return *panel;
    }
    void present(const EQPanelView::Model& model) {
        panel->present(model);
        layOut();
    }
    // Shown (offscreen), so layouts apply as soon as the posted layout requests are delivered.
    void layOut() {
        if (!panel->isVisible()) panel->show();
        QCoreApplication::sendPostedEvents();
        panel->adjustSize();
        QCoreApplication::sendPostedEvents();
    }
    static EQPanelView::Model running(EQController::Status status) {
        EQPanelView::Model m;
        m.isRunning = true;
        m.status = std::move(status);
        m.diagnostics = "Speakers · 48 kHz";
        return m;
    }

    // The centre of `widget`'s point `p` in panel coordinates.
    QPointF inPanel(const QWidget* widget, QPointF p) const {
        return QPointF(widget->mapTo(panel.get(), QPoint(0, 0))) + p;
    }
    QPoint centreOf(const QWidget* widget) const { return widget->mapTo(panel.get(), widget->rect().center()); }

    test::ScratchDirectory scratch{"ui-panel"};
    DeterministicMainLoop loop; // the spectrum timer of a shown panel
    std::unique_ptr<EQPanelView> panel;
};

TEST_F(EQPanelViewTest, PanelIs320WideWithItsRowsInOrder) {
    auto& p = makePanel();
    EXPECT_EQ(p.width(), 320);
    // Top to bottom: header, status, readout, pills, sliders, output, login, per device, correction,
    // footer, meta.
    const QWidget* order[] = {p.powerSwitch(),   p.statusLabel(),  p.readout(),     p.presets(),
                              p.bandSlider(0),   p.outputSlider(), p.loginSwitch(), p.perDeviceSwitch(),
                              p.correctionRow(), p.resetButton(),  p.supportButton()};
    for (std::size_t i = 1; i < std::size(order); ++i)
        EXPECT_GT(centreOf(order[i]).y(), centreOf(order[i - 1]).y()) << i;
    EXPECT_EQ(p.readout()->x(), 20); // the column's side padding
    EXPECT_EQ(p.readout()->width(), 280);
    EXPECT_GE(p.height(), p.supportButton()->mapTo(&p, QPoint(0, p.supportButton()->height())).y() + 20);
    EXPECT_EQ(p.resetButton()->width(), p.quitButton()->width());
    for (const char* text : {"A/B", "RESET", "QUIT", "Support", "Credits"}) {
        bool found = false;
        for (auto* b : p.findChildren<CapsuleButton*>()) found = found || b->text() == text;
        EXPECT_TRUE(found) << text;
    }
    QStringList labels;
    for (auto* l : p.findChildren<QLabel*>()) labels << l->text();
    EXPECT_TRUE(labels.contains("OUTPUT"));
    EXPECT_TRUE(labels.contains("LAUNCH AT LOGIN"));
}

TEST_F(EQPanelViewTest, RendersEachStatusAsTheUserSeesIt) {
    const QColor red(255, 90, 90);
    struct Case {
        const char* name;
        EQPanelView::Model model;
        QString text;
        QColor dot;
        int yellowPill; // -1: none
    };
    auto withPreset = [](EQPanelView::Model m, const char* name) {
        preset(name).applyTo(m.config);
        return m;
    };
    EQPanelView::Model off;
    EQPanelView::Model starting = off;
    starting.status = EQStatus::Starting{};
    EQPanelView::Model denied = off;
    denied.status = EQStatus::PermissionDenied{};
    EQPanelView::Model waiting = off;
    waiting.status = EQStatus::Failed{"TOLVO needs PipeWire \u2014 this session's sound server is PulseAudio"};
    waiting.waitingForSoundServer = true;
    const Case cases[] = {
        {"off", off, "Off — audio untouched", TOLVOTheme::white(0.25), -1},
        {"starting", starting, "Starting…", TOLVOTheme::white(0.4), -1},
        {"permission denied", denied, "Needs access to the sound server", red, -1},
        {"capturing", withPreset(running(EQStatus::Capturing{0.3f, 3}), "Rock"),
         "Speakers · 48 kHz · 3 glitches/s · ROCK", TOLVOTheme::yellow(), 3},
        {"idle", withPreset(running(EQStatus::Idle{}), "Vocal"), "Speakers · 48 kHz · VOCAL", TOLVOTheme::white(0.4), 1},
        {"failed",
         running(EQStatus::Failed{"Couldn't start the audio path: the sound server failed (Input/output error)"}),
         "Couldn't start the audio path: the sound server failed (Input/output error)", red, -1},
        {"waiting for the sound server", waiting, "TOLVO needs PipeWire \u2014 this session's sound server is PulseAudio",
         red, -1},
    };
    auto& p = makePanel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        present(c.model);
        EXPECT_EQ(p.statusLabel()->text(), c.text);

        // The dot as composed over the panel: render with and without it.
        const QImage shown = renderAt(p);
        const QColor shownDot = p.statusDot()->color();
        p.statusDot()->setColor(Qt::transparent);
        const QImage beneath = renderAt(p);
        p.statusDot()->setColor(shownDot);
        const QPointF dot = inPanel(p.statusDot(), {3, 3});
        EXPECT_TRUE(near(pixelAt(shown, dot), over(c.dot, pixelAt(beneath, dot))))
            << pixelAt(shown, dot).name().toStdString() << " vs " << over(c.dot, pixelAt(beneath, dot)).name().toStdString();

        const bool denied = std::holds_alternative<EQStatus::PermissionDenied>(c.model.status);
        EXPECT_EQ(p.privacyButton()->isVisibleTo(&p), denied);
        if (denied) {
            EXPECT_EQ(p.privacyButton()->width(), 280);
            EXPECT_TRUE(isYellow(pixelAt(shown, inPanel(p.privacyButton(), {20, 3}))));
            EXPECT_EQ(p.privacyButton()->text(), "HOW TO ALLOW ACCESS");
            // Pressing it shows how to allow the access, pressing again hides it.
            EXPECT_FALSE(p.accessHelp()->isVisibleTo(&p));
            QTest::mouseClick(p.privacyButton(), Qt::LeftButton);
            EXPECT_TRUE(p.accessHelp()->isVisibleTo(&p));
            EXPECT_TRUE(p.accessHelp()->text().contains("sound server"));
            QTest::mouseClick(p.privacyButton(), Qt::LeftButton);
            EXPECT_FALSE(p.accessHelp()->isVisibleTo(&p));
            QTest::mouseClick(p.privacyButton(), Qt::LeftButton);
        } else {
            EXPECT_FALSE(p.accessHelp()->isVisibleTo(&p)) << "the help goes with the status";
        }

        for (int i = 0; i < 4; ++i) {
            const CapsuleButton* pill = p.presets()->pill(i);
            const QColor fill = pixelAt(shown, inPanel(pill, {4, pill->height() / 2.0}));
            EXPECT_EQ(isYellow(fill), i == c.yellowPill) << "pill " << i;
        }
        // The switch shows whether audio runs, or waits for the sound server; A/B only works while
        // it runs.
        EXPECT_EQ(p.powerSwitch()->isChecked(), c.model.isRunning || c.model.waitingForSoundServer);
        EXPECT_EQ(p.bypassButton()->isEnabled(), c.model.isRunning);
    }
}

TEST_F(EQPanelViewTest, SpectrumLightsDotsFromTheBottomWithTheTopFifthYellow) {
    auto& p = makePanel();
    auto m = running(EQStatus::Capturing{0.5f, 0});
    m.spectrum.assign(16, 0.0f);
    m.spectrum[0] = 1.0f;  // all 7, the top two yellow
    m.spectrum[1] = 0.5f;  // 4 (3.5 rounds up), white
    m.spectrum[2] = 0.64f; // 4 (4.48 rounds down)
    m.spectrum[3] = 0.8f;  // 6, the top lit one yellow
    present(m);
    const QImage image = renderAt(p);
    const SpectrumView* view = p.readout()->spectrum();
    auto dot = [&](int column, int row) { return pixelAt(image, inPanel(view, view->dotCenter(column, row))); };
    const int expectedLit[] = {7, 4, 4, 6, 0};
    for (int column = 0; column < 5; ++column) {
        for (int row = 0; row < 7; ++row) {
            const int k = 7 - row;
            const QColor c = dot(column, row);
            const bool lit = k <= expectedLit[column];
            SCOPED_TRACE(testing::Message() << "column " << column << " row " << row);
            if (!lit) {
                EXPECT_LT(lightness(c), 0.6);
            } else if (k >= 6) {
                EXPECT_TRUE(isYellow(c)) << c.name().toStdString();
            } else {
                EXPECT_GT(lightness(c), 0.75);
                EXPECT_FALSE(isYellow(c));
            }
        }
    }
}

TEST_F(EQPanelViewTest, DigitsAndKnobsFollowTheGains) {
    auto& p = makePanel();
    auto m = running(EQStatus::Idle{});
    const double gains[] = {5.5, 24, 0, -12, -24};
    for (std::size_t i = 0; i < 5; ++i) m.config.bands[i].gain = gains[i];
    present(m);
    EXPECT_EQ(p.readout()->bandLabel()->text(), "Bass");
    EXPECT_EQ(p.readout()->frequencyLabel()->text(), "30 Hz");
    EXPECT_EQ(p.readout()->digits()->text(), "+5");

    const QImage image = renderAt(p);
    // " +5" in three cells: the first blank, the plus lit in its centre, the 5's top row lit.
    const DotMatrixText* digits = p.readout()->digits();
    const QSizeF block = DotMatrixText::blockSize(3, 3.5, 1.6);
    const QPointF origin((digits->width() - block.width()) / 2, (digits->height() - block.height()) / 2);
    auto dot = [&](int cell, int row, int column) {
        const QPointF c = origin + QPointF(cell * (5 * 3.5 + 6 * 1.6) + column * 5.1 + 1.75, row * 5.1 + 1.75);
        return pixelAt(image, inPanel(digits, c));
    };
    EXPECT_LT(lightness(dot(0, 3, 2)), 0.6);
    EXPECT_EQ(dot(1, 3, 2), QColor(Qt::white));
    EXPECT_EQ(dot(2, 0, 0), QColor(Qt::white));
    EXPECT_LT(lightness(dot(1, 0, 0)), 0.6);

    for (int i = 0; i < 5; ++i) {
        const VerticalGainSlider* slider = p.bandSlider(i);
        const double knob = i == 0 ? 13 : 10; // the active band's knob is the larger
        const double centre =
            slider->trackRect().bottom() - (116 - 13) * VerticalGainSlider::fraction(gains[i]) - knob / 2;
        EXPECT_EQ(pixelAt(image, inPanel(slider, {slider->trackRect().center().x(), centre})), QColor(Qt::white))
            << "band " << i;
    }

    // Off: the digits dim to white 0.35.
    m.isRunning = false;
    m.status = EQStatus::Off{};
    present(m);
    const QImage dimmed = renderAt(p);
    const QColor lit = pixelAt(dimmed, inPanel(digits, origin + QPointF(27.1 + 2 * 5.1 + 1.75, 3 * 5.1 + 1.75)));
    EXPECT_LT(lightness(lit), 0.85);
    EXPECT_GT(lightness(lit), lightness(dot(0, 3, 2)) - 0.1);
}

TEST_F(EQPanelViewTest, DraggingASliderSelectsItsBandAndSetsWholeDecibels) {
    auto& p = makePanel();
    VerticalGainSlider* mid = p.bandSlider(2);
    const QRectF track = mid->trackRect();
    const QPoint start = QPointF(track.center().x(), track.top() + 58).toPoint(); // 0 dB
    QTest::mousePress(mid, Qt::LeftButton, {}, start);
    // Selected on the press itself: the readout shows Mid at once.
    EXPECT_EQ(p.activeBand(), 2);
    EXPECT_EQ(p.readout()->bandLabel()->text(), "Mid");
    EXPECT_EQ(p.readout()->frequencyLabel()->text(), "500 Hz");
    EXPECT_TRUE(mid->isActive());
    EXPECT_FALSE(p.bandSlider(0)->isActive());

    QMouseEvent move(QEvent::MouseMove, QPointF(start.x(), track.top() + 41), mid->mapToGlobal(QPointF(start.x(), track.top() + 41)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(mid, &move);
    QTest::mouseRelease(mid, Qt::LeftButton, {}, QPointF(start.x(), track.top() + 41).toPoint());
    // 41 below the top of a 116 track: 0.646 × 48 − 24 = 7.03 → 7.
    EXPECT_EQ(controller().config().bands[2].gain, 7);
    EXPECT_EQ(p.readout()->digits()->text(), "+7");

    // The keyboard steps the focused band by 1 dB and selects it too.
    VerticalGainSlider* treble = p.bandSlider(4);
    QTest::keyClick(treble, Qt::Key_Down);
    EXPECT_EQ(controller().config().bands[4].gain, -1);
    EXPECT_EQ(p.activeBand(), 4);
    EXPECT_EQ(p.readout()->bandLabel()->text(), "Treble");
}

TEST_F(EQPanelViewTest, PillsApplyPresetsAndTheHighlightFollows) {
    auto& p = makePanel();
    EXPECT_EQ(p.presets()->highlighted(), -1);
    QTest::mouseClick(p.presets()->pill(3), Qt::LeftButton);
    EXPECT_EQ(controller().config().gains(), preset("Rock").gains);
    EXPECT_EQ(controller().config().outputGain, -0.5);
    EXPECT_EQ(p.presets()->highlighted(), 3);
    EXPECT_TRUE(p.statusLabel()->text().endsWith(" · ROCK"));
    EXPECT_EQ(p.outputLabel()->text(), "-0.5");

    // The output gain plays no part in the match; a band step of 1 dB does.
    QTest::keyClick(p.outputSlider(), Qt::Key_Right);
    EXPECT_EQ(controller().config().outputGain, 0);
    EXPECT_EQ(p.outputLabel()->text(), "+0.0");
    EXPECT_EQ(p.presets()->highlighted(), 3);
    QTest::keyClick(p.bandSlider(1), Qt::Key_Up);
    EXPECT_EQ(p.presets()->highlighted(), -1);
    EXPECT_FALSE(p.statusLabel()->text().contains("ROCK"));

    // Space on a focused pill applies it too.
    p.presets()->pill(1)->setFocus();
    QTest::keyClick(p.presets()->pill(1), Qt::Key_Space);
    EXPECT_EQ(p.presets()->highlighted(), 1);
    EXPECT_EQ(controller().config().gains(), preset("Vocal").gains);

    QTest::mouseClick(p.resetButton(), Qt::LeftButton);
    EXPECT_EQ(controller().config(), EQConfig::defaultConfig());
    EXPECT_EQ(p.presets()->highlighted(), -1);
}

// Counts what a widget of the panel gets to paint or to lay out again.
class RedrawCounter : public QObject {
public:
    explicit RedrawCounter(QWidget& panel) : panel_(panel) { QCoreApplication::instance()->installEventFilter(this); }
    ~RedrawCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        const auto* widget = qobject_cast<QWidget*>(watched);
        if (widget && (widget == &panel_ || panel_.isAncestorOf(widget)) &&
            (type == QEvent::Paint || type == QEvent::LayoutRequest || type == QEvent::UpdateRequest))
            ++count;
        return false;
    }

private:
    QWidget& panel_;
};

TEST_F(EQPanelViewTest, AHiddenPanelRedrawsNothingAndShowsTheLatestStateWhenShown) {
    auto& p = makePanel();
    const QString before = p.statusLabel()->text();
    p.hide();
    {
        RedrawCounter redraws(p);
        controller().apply(preset("Rock"));
        controller().setBypassed(true);
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(redraws.count, 0);
    }
    EXPECT_EQ(p.statusLabel()->text().toStdString(), before.toStdString()) << "nothing of the hidden panel was touched";

    p.show();
    EXPECT_TRUE(p.statusLabel()->text().endsWith(" · ROCK"));
    EXPECT_EQ(p.presets()->highlighted(), 3);
    EXPECT_TRUE(p.bypassButton()->isChecked());
    EXPECT_EQ(p.bandSlider(0)->gain(), controller().config().bands[0].gain);
}

TEST_F(EQPanelViewTest, OutputSliderSnapsToHalfDecibelsBetweenMinusAndPlusSix) {
    auto& p = makePanel();
    QSlider* output = p.outputSlider();
    output->setValue(-5); // the slider's units are half decibels
    EXPECT_EQ(controller().config().outputGain, -2.5);
    EXPECT_EQ(p.outputLabel()->text(), "-2.5");
    output->setValue(100);
    EXPECT_EQ(controller().config().outputGain, 6);
    // From the keyboard in the same half-decibel steps as with the mouse, clamped at the ends.
    struct Key {
        Qt::Key key;
        double gain;
    };
    const Key keys[] = {{Qt::Key_Left, 5.5}, {Qt::Key_Down, 5},     {Qt::Key_PageDown, 3}, {Qt::Key_Right, 3.5},
                        {Qt::Key_Up, 4},     {Qt::Key_PageUp, 6},   {Qt::Key_Right, 6},    {Qt::Key_Home, -6},
                        {Qt::Key_Left, -6},  {Qt::Key_End, 6}};
    for (const auto& k : keys) {
        QTest::keyClick(output, k.key);
        EXPECT_EQ(controller().config().outputGain, k.gain) << QTest::toString(k.key);
    }
    QTest::keyClick(output, Qt::Key_Home);
    EXPECT_EQ(p.outputLabel()->text(), "-6.0");

    // Figures of equal width: the value does not change size as it changes.
    TabularText one(TOLVOTheme::caption(), Qt::white), zero(TOLVOTheme::caption(), Qt::white);
    one.setText("+1.1");
    zero.setText("+0.0");
    EXPECT_EQ(one.sizeHint(), zero.sizeHint());
}

TEST_F(EQPanelViewTest, BypassIgnoresClicksWhileOffAndFlipsWhileRunning) {
    auto& p = makePanel();
    ASSERT_FALSE(controller().isRunning());
    QTest::mouseClick(p.bypassButton(), Qt::LeftButton);
    QTest::keyClick(p.bypassButton(), Qt::Key_Space);
    EXPECT_FALSE(controller().isBypassed());

    present(running(EQStatus::Idle{}));
    QTest::mouseClick(p.bypassButton(), Qt::LeftButton);
    EXPECT_TRUE(controller().isBypassed());
    // The sliders keep the curve: bypass is not a configuration change.
    EXPECT_EQ(controller().config(), EQConfig::defaultConfig());
}

TEST_F(EQPanelViewTest, CreditsOpenAndCloseByButtonAndBackdrop) {
    auto& p = makePanel();
    CreditsOverlay* overlay = p.creditsOverlay();
    EXPECT_FALSE(p.showingCredits());
    EXPECT_FALSE(overlay->isVisibleTo(&p));

    QTest::mouseClick(p.creditsButton(), Qt::LeftButton);
    EXPECT_TRUE(p.showingCredits());
    ASSERT_TRUE(overlay->isVisibleTo(&p));
    EXPECT_EQ(overlay->geometry(), p.rect()); // over the whole panel
    EXPECT_EQ(overlay->card()->width(), 260);
    EXPECT_EQ(overlay->card()->geometry().center().x(), overlay->rect().center().x());

    // A click on the card itself keeps it; one on the dark backdrop closes it.
    QTest::mouseClick(overlay, Qt::LeftButton, {}, overlay->card()->geometry().topLeft() + QPoint(30, 10));
    EXPECT_TRUE(p.showingCredits());
    QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(10, overlay->height() - 10));
    EXPECT_FALSE(p.showingCredits());
    EXPECT_FALSE(overlay->isVisibleTo(&p));

    QTest::mouseClick(p.creditsButton(), Qt::LeftButton);
    ASSERT_TRUE(p.showingCredits());
    QTest::mouseClick(overlay->card()->closeButton(), Qt::LeftButton);
    EXPECT_FALSE(p.showingCredits());

    // While shown the backdrop covers the controls: the panel's pixels there are darkened.
    const QImage before = renderAt(p);
    QTest::mouseClick(p.creditsButton(), Qt::LeftButton);
    const QImage covered = renderAt(p);
    const QPointF resetPoint = inPanel(p.resetButton(), {8, p.resetButton()->height() / 2.0});
    EXPECT_LT(lightness(pixelAt(covered, resetPoint)), lightness(pixelAt(before, resetPoint)) - 0.2);
}

TEST_F(EQPanelViewTest, LaunchAtLoginShowsTheResultOfTheRegistration) {
    auto& p = makePanel();
    EXPECT_FALSE(p.loginSwitch()->isChecked());
    QTest::mouseClick(p.loginSwitch(), Qt::LeftButton);
    EXPECT_TRUE(p.loginSwitch()->isChecked());
    EXPECT_TRUE(p.launchAtLogin());
    EXPECT_TRUE(LoginItem::isEnabled());
    QTest::mouseClick(p.loginSwitch(), Qt::LeftButton);
    EXPECT_FALSE(p.loginSwitch()->isChecked());
    EXPECT_FALSE(LoginItem::isEnabled());

    // The autostart folder cannot be made (a file is in its place): the switch flips back.
    std::filesystem::remove_all(scratch / "config" / "autostart");
    std::ofstream(scratch / "config" / "autostart") << "in the way";
    QTest::mouseClick(p.loginSwitch(), Qt::LeftButton);
    EXPECT_FALSE(p.loginSwitch()->isChecked());
    EXPECT_FALSE(p.launchAtLogin());

    // Shown again, the panel reads the service's state afresh.
    std::filesystem::remove(scratch / "config" / "autostart");
    ASSERT_TRUE(LoginItem::setEnabled(true));
    p.hide();
    p.show();
    EXPECT_TRUE(p.loginSwitch()->isChecked());
}

TEST_F(EQPanelViewTest, EQPerDeviceSwitchFollowsAndSetsTheControllersSetting) {
    auto& p = makePanel();
    EQController& controller = EQController::shared();
    EXPECT_FALSE(p.perDeviceSwitch()->isChecked());
    QTest::mouseClick(p.perDeviceSwitch(), Qt::LeftButton);
    EXPECT_TRUE(controller.perDeviceEQ());
    EXPECT_TRUE(SettingsStore::boolValue(EQSettings::Key::perDeviceEQ));
    controller.setPerDeviceEQ(false); // from elsewhere (the tray menu)
    EXPECT_FALSE(p.perDeviceSwitch()->isChecked());
}

TEST_F(EQPanelViewTest, EveryControlIsReachableByTabAndNamed) {
    auto& p = makePanel();
    QList<QWidget*> expected{p.bypassButton(), p.powerSwitch()};
    for (int i = 0; i < 4; ++i) expected << p.presets()->pill(i);
    for (int i = 0; i < 5; ++i) expected << p.bandSlider(i);
    expected << p.outputSlider() << p.loginSwitch() << p.perDeviceSwitch() << p.correctionRow()->importButton()
             << p.resetButton() << p.quitButton()
             << p.supportButton() << p.creditsButton();
    // Disabled controls drop out of the chain; A/B is enabled while running.
    present(running(EQStatus::Idle{}));
    QList<QWidget*> reached;
    QWidget* w = p.bypassButton();
    for (int i = 0; i < 40 && !reached.contains(w); ++i) {
        reached << w;
        w = w->nextInFocusChain();
        while (w && !(w->focusPolicy() & Qt::TabFocus && w->isVisibleTo(&p) && w->isEnabled())) w = w->nextInFocusChain();
    }
    for (QWidget* control : expected) {
        EXPECT_TRUE(reached.contains(control)) << control->metaObject()->className();
        EXPECT_FALSE(control->accessibleName().isEmpty() && control->property("text").toString().isEmpty())
            << control->metaObject()->className();
    }
}

namespace {

// Where two renderings of the panel differ (in device pixels) and by how much.
struct Change {
    QRect box;                // bounding box of the changed pixels
    double largest = 0;       // the largest change of lightness
    std::vector<QPoint> where; // every changed pixel
    bool at(QPoint p, int within) const {
        return std::any_of(where.begin(), where.end(), [&](QPoint q) { return (q - p).manhattanLength() <= within; });
    }
};

Change changeBetween(const QImage& before, const QImage& after) {
    Change c;
    for (int y = 0; y < before.height(); ++y)
        for (int x = 0; x < before.width(); ++x) {
            const QColor a = before.pixelColor(x, y), b = after.pixelColor(x, y);
            const double d = std::abs(a.lightnessF() - b.lightnessF());
            if (d < 0.05 && near(a, b, 8)) continue;
            c.where.emplace_back(x, y);
            c.box |= QRect(x, y, 1, 1);
            c.largest = std::max(c.largest, d);
        }
    return c;
}

} // namespace

TEST_F(EQPanelViewTest, KeyboardFocusShowsAWholeRingOnEveryBackground) {
    auto& p = makePanel();
    auto model = running(EQStatus::Idle{});
    model.isBypassed = true; // a yellow A/B
    preset("Rock").applyTo(model.config); // a yellow pill
    present(model);                       // and a switch that is on
    p.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&p));

    auto expectWholeRing = [&](const char* name, QWidget* control) {
        SCOPED_TRACE(name);
        p.setFocus(Qt::OtherFocusReason);
        const QImage unfocused = renderAt(p);
        control->setFocus(Qt::MouseFocusReason);
        EXPECT_TRUE(changeBetween(unfocused, renderAt(p)).where.empty()) << "a ring after a click";

        p.setFocus(Qt::OtherFocusReason);
        control->setFocus(Qt::TabFocusReason);
        const Change ring = changeBetween(unfocused, renderAt(p));
        ASSERT_FALSE(ring.where.empty()) << "no ring after Tab";
        // Visible: somewhere it turns the pixel beneath much lighter or much darker.
        EXPECT_GT(ring.largest, 0.35);
        // Whole: the middle of each side of the ring is drawn (a clipped ring leaves only corners).
        const QRect b = ring.box;
        const QPoint mids[] = {{b.center().x(), b.top()}, {b.center().x(), b.bottom()},
                               {b.left(), b.center().y()}, {b.right(), b.center().y()}};
        for (QPoint m : mids) EXPECT_TRUE(ring.at(m, 2)) << "side at " << m.x() << "," << m.y();
        // Inside the control, which owns the room it needs.
        const QRect bounds(control->mapTo(&p, QPoint(0, 0)) * 2, control->size() * 2);
        EXPECT_TRUE(bounds.contains(b));
    };
    const std::pair<const char*, QWidget*> controls[] = {
        {"switch on", p.powerSwitch()},       {"switch off", p.loginSwitch()},   {"A/B on", p.bypassButton()},
        {"yellow pill", p.presets()->pill(3)}, {"pill", p.presets()->pill(0)},    {"band slider", p.bandSlider(2)},
        {"output slider", p.outputSlider()},  {"RESET", p.resetButton()},        {"QUIT", p.quitButton()},
        {"Support", p.supportButton()},       {"Credits", p.creditsButton()},
    };
    for (const auto& [name, control] : controls) expectWholeRing(name, control);
    // With the equalizer off the sliders are dimmed; where the keyboard is is not.
    model.isRunning = false;
    present(model);
    expectWholeRing("dimmed band slider", p.bandSlider(2));

    // Around the text of a link, never through it: the text's pixels and the ring's are apart.
    CapsuleButton* link = p.supportButton();
    link->setFocus(Qt::OtherFocusReason);
    const QImage withText = renderAt(p);
    const auto look = link->look();
    link->setLook({Qt::transparent, {}, {}});
    const Change text = changeBetween(renderAt(p), withText);
    link->setLook(look);
    link->setFocus(Qt::TabFocusReason);
    const Change ring = changeBetween(withText, renderAt(p));
    ASSERT_FALSE(text.where.empty());
    for (QPoint t : text.where) ASSERT_FALSE(ring.at(t, 0)) << "the ring crosses the text at " << t.x() << "," << t.y();

    // A mouse press takes the ring away, the next key brings it back.
    QWidget* reset = p.resetButton();
    reset->setFocus(Qt::TabFocusReason);
    const QImage ringed = renderAt(p);
    QTest::mousePress(reset, Qt::LeftButton);
    QTest::mouseRelease(reset, Qt::LeftButton);
    EXPECT_TRUE(reset->hasFocus());
    const QImage clicked = renderAt(p);
    EXPECT_FALSE(changeBetween(ringed, clicked).where.empty());
    QTest::keyClick(p.outputSlider(), Qt::Key_Right); // not focused: changes nothing on RESET
    p.outputSlider()->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(p.outputSlider(), Qt::Key_Left);
    EXPECT_FALSE(changeBetween(clicked, renderAt(p)).where.empty()) << "a key shows where focus is";
}

TEST_F(EQPanelViewTest, EnterAndReturnPressButtonsAndSwitches) {
    auto& p = makePanel();
    p.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&p));
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(key == Qt::Key_Return ? "Return" : "Enter");
        p.presets()->pill(3)->setFocus(Qt::TabFocusReason);
        QTest::keyClick(p.presets()->pill(3), key);
        EXPECT_EQ(controller().config().gains(), preset("Rock").gains);
        QTest::keyClick(p.resetButton(), key);
        EXPECT_EQ(controller().config(), EQConfig::defaultConfig());
        const bool login = p.launchAtLogin();
        QTest::keyClick(p.loginSwitch(), key);
        EXPECT_EQ(p.launchAtLogin(), !login);
        QTest::keyClick(p.creditsButton(), key);
        EXPECT_TRUE(p.showingCredits());
        p.creditsOverlay()->hide();
    }
}

TEST_F(EQPanelViewTest, ScaledDownTheWholePanelShowsAndItsControlsWork) {
    auto& p = makePanel();
    controller().apply(preset("Rock"));
    p.hide();
    const QSize full = p.size();
    ScaledPanelWindow window(p, 0, false);
    window.setScale(0.6);
    EXPECT_EQ(window.size(), (QSizeF(full) * 0.6).toSize());
    window.show();
    EXPECT_TRUE(p.isVisible()); // so its spectrum feed runs

    // What the window shows is the panel, smaller: RESET's yellow where RESET is, scaled.
    const QPoint inPanel = p.resetButton()->mapTo(&p, QPoint(16, p.resetButton()->height() / 2));
    const QPoint where = (QPointF(inPanel) * 0.6).toPoint();
    EXPECT_TRUE(isYellow(window.grab().toImage().pixelColor(where * window.devicePixelRatioF())));
    // And a click there reaches it through the scaling.
    QWidget* viewport = window.childAt(where);
    ASSERT_NE(viewport, nullptr);
    QTest::mouseClick(viewport, Qt::LeftButton, {}, viewport->mapFrom(&window, where));
    EXPECT_EQ(controller().config(), EQConfig::defaultConfig());

    window.close();
    EXPECT_FALSE(p.isVisible());
}

namespace {

// The panel over a simulated server on which two applications play.
class EQPanelAppsTest : public EQPanelViewTest {
protected:
    void SetUp() override {
        graph::install(system);
        for (const auto& [pid, name] : {std::pair{4101, "mpv"}, std::pair{4102, "firefox"}})
            system->setPlaying(system->addProcess(pid, name), true);
        EQPanelViewTest::SetUp();
    }
    void TearDown() override {
        EQPanelViewTest::TearDown();
        graph::install(nullptr);
    }
    void openApps(EQPanelView& p) {
        QTest::mouseClick(p.appsList()->openButton(), Qt::LeftButton);
        layOut();
    }
    std::shared_ptr<VirtualAudioSystem> system = std::make_shared<VirtualAudioSystem>();
};

} // namespace

TEST_F(EQPanelAppsTest, TheListShowsWhatPlaysAndWhatIsLeftAloneAndItsSwitchesSetTheList) {
    ASSERT_TRUE(controller().setExcluded("obs", true)); // left alone, playing nothing now
    auto& p = makePanel();
    AppsList& apps = *p.appsList();
    EXPECT_TRUE(apps.openButton()->text().startsWith(AppsList::summary(1)));
    const int closedHeight = p.height();
    EXPECT_EQ(apps.switchFor("mpv"), nullptr); // built on opening

    openApps(p);
    EXPECT_GT(p.height(), closedHeight);
    for (const char* name : {"mpv", "firefox", "obs"}) ASSERT_NE(apps.switchFor(name), nullptr) << name;
    EXPECT_TRUE(apps.switchFor("mpv")->isChecked());
    EXPECT_FALSE(apps.switchFor("obs")->isChecked());
    EXPECT_GT(centreOf(apps.switchFor("obs")).y(), centreOf(apps.switchFor("firefox")).y());

    QTest::mouseClick(apps.switchFor("mpv"), Qt::LeftButton);
    EXPECT_EQ(controller().excludedApps(), (std::vector<std::string>{"obs", "mpv"}));
    EXPECT_FALSE(apps.switchFor("mpv")->isChecked());
    EXPECT_TRUE(apps.openButton()->text().startsWith(AppsList::summary(2)));

    // Equalized again and playing nothing, obs leaves the list; its own click led there.
    QTest::mouseClick(apps.switchFor("obs"), Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(apps.switchFor("obs"), nullptr);
    EXPECT_EQ(controller().excludedApps(), std::vector<std::string>{"mpv"});

    controller().setExcluded("mpv", false); // from the command line
    EXPECT_TRUE(apps.switchFor("mpv")->isChecked());
}

namespace {

// The tree under `node` as assistive technology walks it, `node` first.
std::vector<QAccessibleInterface*> treeUnder(QAccessibleInterface* node) {
    std::vector<QAccessibleInterface*> nodes{node};
    for (int i = 0; i < node->childCount(); ++i) {
        const auto below = treeUnder(node->child(i));
        nodes.insert(nodes.end(), below.begin(), below.end());
    }
    return nodes;
}

bool inTree(QAccessibleInterface* root, QWidget* widget) {
    const auto nodes = treeUnder(root);
    return std::any_of(nodes.begin(), nodes.end(), [widget](QAccessibleInterface* n) { return n->object() == widget; });
}

QAccessibleInterface* accessible(QObject* object) { return QAccessible::queryAccessibleInterface(object); }

} // namespace

class AccessiblePanelTest : public EQPanelViewTest {
protected:
    void SetUp() override {
        EQPanelViewTest::SetUp();
        AccessibleFactory::install();
    }
};

TEST_F(AccessiblePanelTest, ThePopupIsAWindowOfTheApplicationWithOnlyWhatIsShownInIt) {
    panel = std::make_unique<EQPanelView>(controller());
    panel->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint); // as on X11
    layOut();
    QAccessibleInterface* app = accessible(qApp);
    QAccessibleInterface* window = accessible(panel.get());
    EXPECT_EQ(window->role(), QAccessible::Window);
    EXPECT_EQ(window->text(QAccessible::Name), "TOLVO");
    EXPECT_EQ(window->parent(), app);
    const int index = app->indexOfChild(window);
    ASSERT_GE(index, 0);
    EXPECT_EQ(app->child(index), window);

    // Every node is shown and named, a child of its parent where its parent says, and none is an
    // unnamed layout container.
    for (QAccessibleInterface* node : treeUnder(window)) {
        const QString what = node->text(QAccessible::Name);
        EXPECT_FALSE(what.isEmpty()) << node->object()->metaObject()->className();
        EXPECT_FALSE(node->state().invisible) << what.toStdString();
        EXPECT_NE(node->role(), QAccessible::Client) << what.toStdString();
        if (node == window) continue;
        QAccessibleInterface* parent = node->parent();
        ASSERT_NE(parent, nullptr) << what.toStdString();
        EXPECT_EQ(parent->child(parent->indexOfChild(node)), node) << what.toStdString();
    }
    EXPECT_EQ(accessible(panel->bypassButton())->parent(), window);

    // An empty text says nothing; hidden controls come into the tree when they are shown, and
    // leave it again.
    EXPECT_TRUE(inTree(window, panel->statusLabel()));
    EQPanelView::Model quiet = running(EQStatus::Idle{});
    quiet.diagnostics.clear();
    present(quiet);
    EXPECT_FALSE(inTree(window, panel->statusLabel()));
    EXPECT_FALSE(inTree(window, panel->privacyButton()));
    EXPECT_FALSE(inTree(window, panel->creditsOverlay()->card()->closeButton()));
    present(running(EQStatus::PermissionDenied{}));
    EXPECT_TRUE(inTree(window, panel->privacyButton()));
    QTest::mouseClick(panel->creditsButton(), Qt::LeftButton);
    EXPECT_TRUE(inTree(window, panel->creditsOverlay()->card()->closeButton()));
    QTest::mouseClick(panel->creditsOverlay()->card()->closeButton(), Qt::LeftButton);
    EXPECT_FALSE(inTree(window, panel->creditsOverlay()->card()->closeButton()));

    panel->hide();
    EXPECT_EQ(app->indexOfChild(window), -1) << "a closed popup is no window of the application";
}

TEST_F(AccessiblePanelTest, SlidersHaveDecibelValuesAndSettingOneIsAnEdit) {
    auto& p = makePanel();
    struct Case {
        QWidget* slider;
        double set;
        double stored; // what the configuration holds afterwards
        QString text;
    };
    const auto gainOf = [&](QWidget* slider) {
        for (int i = 0; i < 5; ++i)
            if (slider == p.bandSlider(i)) return controller().config().bands[static_cast<std::size_t>(i)].gain;
        return controller().config().outputGain;
    };
    const Case cases[] = {
        {p.bandSlider(0), 7, 7, "+7.0 dB"},        {p.bandSlider(2), -3.3, -3.5, "-3.5 dB"},
        {p.bandSlider(4), 99, 24, "+24.0 dB"},     {p.bandSlider(1), -100, -24, "-24.0 dB"},
        {p.bandSlider(3), -0.2, 0, "+0.0 dB"},     {p.outputSlider(), 1.5, 1.5, "+1.5 dB"},
        {p.outputSlider(), -0.7, -0.5, "-0.5 dB"}, {p.outputSlider(), 9, 6, "+6.0 dB"},
    };
    for (const auto& c : cases) {
        QAccessibleInterface* node = accessible(c.slider);
        ASSERT_EQ(node->role(), QAccessible::Slider);
        QAccessibleValueInterface* value = node->valueInterface();
        ASSERT_NE(value, nullptr);
        value->setCurrentValue(c.set);
        EXPECT_EQ(gainOf(c.slider), c.stored) << "set " << c.set;
        EXPECT_EQ(value->currentValue().toDouble(), c.stored) << "set " << c.set;
        EXPECT_EQ(node->text(QAccessible::Value), c.text);
        EXPECT_EQ(node->text(QAccessible::Description), c.text);
        EXPECT_EQ(value->minimumStepSize().toDouble(), 0.5);
    }
    EXPECT_EQ(p.activeBand(), 3) << "setting a band's value selects it";
    QAccessibleValueInterface* bass = accessible(p.bandSlider(0))->valueInterface();
    EXPECT_EQ(bass->minimumValue().toDouble(), -24);
    EXPECT_EQ(bass->maximumValue().toDouble(), 24);
    QAccessibleValueInterface* output = accessible(p.outputSlider())->valueInterface();
    EXPECT_EQ(output->minimumValue().toDouble(), -6);
    EXPECT_EQ(output->maximumValue().toDouble(), 6);
    bass->setCurrentValue(std::nan(""));
    EXPECT_EQ(controller().config().bands[0].gain, 7);

    // Increase and decrease are the arrow keys' steps.
    accessible(p.bandSlider(0))->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
    EXPECT_EQ(controller().config().bands[0].gain, 8);
    accessible(p.outputSlider())->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());
    EXPECT_EQ(controller().config().outputGain, 5.5);
}

TEST_F(AccessiblePanelTest, EachSwitchsAndButtonsActionDoesWhatAClickDoes) {
    auto& p = makePanel();
    const auto act = [](QWidget* control) {
        QAccessibleActionInterface* actions = accessible(control)->actionInterface();
        ASSERT_NE(actions, nullptr);
        ASSERT_FALSE(actions->actionNames().isEmpty());
        actions->doAction(actions->actionNames().first());
    };
    const auto checked = [](QWidget* control) { return accessible(control)->state().checked; };

    act(p.perDeviceSwitch());
    EXPECT_TRUE(controller().perDeviceEQ());
    EXPECT_TRUE(SettingsStore::boolValue(EQSettings::Key::perDeviceEQ));
    EXPECT_TRUE(checked(p.perDeviceSwitch()));
    act(p.loginSwitch());
    EXPECT_TRUE(LoginItem::isEnabled());
    EXPECT_TRUE(checked(p.loginSwitch()));
    act(p.loginSwitch());
    EXPECT_FALSE(LoginItem::isEnabled());
    EXPECT_FALSE(checked(p.loginSwitch()));

    // A/B while off is disabled: no action to do, and doing it anyway changes nothing.
    QAccessibleInterface* bypass = accessible(p.bypassButton());
    EXPECT_FALSE(bypass->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    bypass->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_FALSE(controller().isBypassed());
    EXPECT_FALSE(bypass->state().checked);

    act(p.presets()->pill(3));
    EXPECT_EQ(controller().config().bands, bandsOf(preset("Rock")));
    act(p.resetButton());
    EXPECT_EQ(controller().config(), EQConfig::defaultConfig());
    act(p.creditsButton());
    EXPECT_TRUE(p.showingCredits());
}

TEST_F(AccessiblePanelTest, OpeningFocusesTheFirstControlEveryTime) {
    auto& p = makePanel();
    EXPECT_EQ(p.focusWidget(), p.powerSwitch()) << "A/B is disabled while off";
    p.perDeviceSwitch()->setFocus(Qt::TabFocusReason);
    p.hide();
    present(running(EQStatus::Idle{}));
    p.show();
    EXPECT_EQ(p.focusWidget(), p.bypassButton());
}

namespace {

std::string writtenProfile(const std::filesystem::path& folder, const std::string& name, const std::string& text) {
    const std::filesystem::path path = folder / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

} // namespace

TEST_F(EQPanelViewTest, TheCorrectionRowImportsSwitchesAndRemoves) {
    auto& p = makePanel();
    CorrectionRow& row = *p.correctionRow();
    EXPECT_EQ(row.nameLabel()->text(), "");
    EXPECT_FALSE(row.toggle()->isEnabled());
    EXPECT_FALSE(row.removeButton()->isVisible());
    EXPECT_EQ(row.importButton()->text(), "IMPORT\u2026");

    p.importCorrection(QString::fromStdString(writtenProfile(scratch.path(), "AKG K701 ParametricEQ.txt",
                                                             "Preamp: -5.8 dB\nFilter 1: ON PK Fc 137 Hz Gain -4.3 dB Q 0.21\n")));
    layOut();
    ASSERT_TRUE(controller().config().correction);
    EXPECT_EQ(row.nameLabel()->text(), "AKG K701");
    EXPECT_TRUE(row.toggle()->isChecked());
    EXPECT_TRUE(row.removeButton()->isVisible());
    EXPECT_EQ(row.outcomeLabel()->text(), "AKG K701: 1 filter, preamp -5.8 dB");
    present(running(EQStatus::Idle{}));
    present([&] {
        EQPanelView::Model m = running(EQStatus::Idle{});
        m.config = controller().config();
        return m;
    }());
    EXPECT_EQ(p.statusLabel()->text(), "Speakers \u00B7 48 kHz \u00B7 AKG K701");

    QTest::mouseClick(row.toggle(), Qt::LeftButton);
    EXPECT_FALSE(controller().config().correction->enabled);
    EXPECT_FALSE(row.toggle()->isChecked());

    // A refusal says why where the summary was and changes nothing.
    const EQConfig before = controller().config();
    p.importCorrection(QString::fromStdString(writtenProfile(scratch.path(), "Graphic.txt", "GraphicEQ: 20 -1")));
    EXPECT_EQ(controller().config(), before);
    EXPECT_TRUE(row.outcomeLabel()->text().startsWith("Couldn\u2019t import: line 1")) << row.outcomeLabel()->text().toStdString();
    EXPECT_EQ(row.outcomeLabel()->palette().color(QPalette::WindowText), TOLVOTheme::alert());

    // A file's name is shown as written, never read as markup.
    p.importCorrection(QString::fromStdString(writtenProfile(scratch.path(), "<i>Bold&amp; ParametricEQ.txt", "Preamp: -1 dB")));
    EXPECT_EQ(row.nameLabel()->text(), "<i>Bold&amp;");
    EXPECT_EQ(row.nameLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(p.statusLabel()->textFormat(), Qt::PlainText);

    // A name too long for the row is cut short; the whole of it is the tooltip.
    const std::string longName = "Beyerdynamic DT 770 PRO 80 Ohm with Velour Pads, Measured on a Second Rig";
    p.importCorrection(QString::fromStdString(writtenProfile(scratch.path(), longName + " ParametricEQ.txt", "Preamp: -1 dB")));
    layOut();
    EXPECT_TRUE(row.nameLabel()->text().endsWith(QStringLiteral("\u2026"))) << row.nameLabel()->text().toStdString();
    EXPECT_EQ(row.nameLabel()->toolTip().toStdString(), longName);
    EXPECT_EQ(p.width(), 320);

    QTest::mouseClick(row.removeButton(), Qt::LeftButton);
    EXPECT_FALSE(controller().config().correction);
    EXPECT_EQ(row.nameLabel()->text(), "");
    EXPECT_FALSE(row.outcomeLabel()->isVisible());
}

TEST_F(EQPanelViewTest, AProfileDroppedOnThePanelIsImported) {
    auto& p = makePanel();
    const QString path = QString::fromStdString(
        writtenProfile(scratch.path(), "Dropped ParametricEQ.txt", "Preamp: -2 dB\nFilter: ON HSC Fc 10000 Hz Gain 2 dB Q 0.7\n"));
    QMimeData two, one;
    two.setUrls({QUrl::fromLocalFile(path), QUrl::fromLocalFile(path)});
    one.setUrls({QUrl::fromLocalFile(path)});
    QDragEnterEvent refused(QPoint(10, 10), Qt::CopyAction, &two, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&p, &refused);
    EXPECT_FALSE(refused.isAccepted());
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &one, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&p, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &one, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&p, &drop);
    ASSERT_TRUE(controller().config().correction);
    EXPECT_EQ(controller().config().correction->name, "Dropped");
}
