#include "ui/EQPanelView.h"

#include "control/LoginItem.h"
#include "audio/DeviceQueries.h"
#include "dsp/EQPresets.h"
#include "dsp/ParametricEQText.h"
#include "ui/AppsList.h"
#include "ui/CapsuleButton.h"
#include "ui/CorrectionRow.h"
#include "ui/CreditsOverlay.h"
#include "ui/GlassBackground.h"
#include "ui/OutputSlider.h"
#include "ui/PanelSurface.h"
#include "ui/PanelWindowStyler.h"
#include "ui/PresetPills.h"
#include "ui/ReadoutCard.h"
#include "ui/StatusDot.h"
#include "ui/TabularText.h"
#include "ui/TOLVOLogo.h"
#include "ui/TOLVOTheme.h"
#include "ui/ToggleSwitch.h"
#include "ui/VerticalGainSlider.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QMimeData>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <utility>

namespace tolvo {

namespace {

// The row spacing the desktop's own layouts use where the panel leaves it open.
constexpr int defaultSpacing = 8;

using TOLVOTheme::textLabel;

// Just the text, with room around it for the focus ring.
constexpr int linkPadding = 6;

CapsuleButton* plainLink(const QString& text, QWidget* parent) {
    auto* button = new CapsuleButton(text, TOLVOTheme::sliderLabel(), {linkPadding, 4, linkPadding, 4}, parent);
    button->setLook({TOLVOTheme::white(0.4), {}, {}});
    return button;
}

QWidget* row(QWidget* parent, QBoxLayout*& layout, int spacing) {
    auto* widget = new QWidget(parent);
    widget->setAttribute(Qt::WA_TranslucentBackground);
    layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return widget;
}

template <typename... Ts> struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Spelled out for the compilers (clang 14's tools among them) that deduce no aggregate's arguments.
template <typename... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

} // namespace

EQPanelView::EQPanelView(EQController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller), model_(modelOf(controller)), launchAtLogin_(LoginItem::isEnabled()) {
    setObjectName(QStringLiteral("EQPanelView"));
    setWindowTitle(QStringLiteral("TOLVO"));
    setAccessibleName(QStringLiteral("TOLVO"));

    // The card's layers, bottom to top, all in one cell: glass, gradient, content, credits, outline.
    auto* layers = new QGridLayout(this);
    layers->setContentsMargins(0, 0, 0, 0);
    layers->setSpacing(0);
    layers->setSizeConstraint(QLayout::SetFixedSize);

    auto* glass = new GlassBackground(this);
    auto* gradient = new PanelSurface(PanelSurface::Kind::gradient, this);
    auto* content = new QWidget(this);
    content->setAttribute(Qt::WA_TranslucentBackground);
    content->setFixedWidth(panelWidth);

    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 12, 20, 20);
    column->setSpacing(0);
    column->addWidget(buildHeader());
    column->addSpacing(6);
    column->addWidget(buildStatus());
    column->addSpacing(14);
    readout_ = new ReadoutCard(content);
    column->addWidget(readout_);
    column->addSpacing(12);
    pills_ = new PresetPills(EQPresets::all(), content);
    column->addWidget(pills_);
    column->addSpacing(10);
    column->addWidget(buildSliderRow());
    column->addSpacing(18);
    column->addWidget(buildOutputRow());
    column->addSpacing(14);
    column->addWidget(buildSwitchRow(QStringLiteral("LAUNCH AT LOGIN"), QStringLiteral("Launch at login"), login_));
    login_->setChecked(launchAtLogin_);
    connect(login_, &ToggleSwitch::clicked, this, &EQPanelView::flipLaunchAtLogin);
    column->addSpacing(10);
    column->addWidget(buildSwitchRow(QStringLiteral("EQ PER DEVICE"), QStringLiteral("EQ per device"), perDevice_));
    perDevice_->setAccessibleDescription(QStringLiteral("Each output device keeps its own gains"));
    connect(perDevice_, &ToggleSwitch::clicked, &controller_, &EQController::setPerDeviceEQ);
    column->addSpacing(10);
    column->addWidget(buildSwitchRow(QStringLiteral("DIAGNOSTIC RECORDING"), QStringLiteral("Diagnostic recording"),
                                     recording_));
    recording_->setAccessibleDescription(
        QStringLiteral("Keeps the last minutes of what you hear on disk for troubleshooting; off deletes them"));
    recording_->setChecked(controller_.diagnosticRecording());
    connect(recording_, &ToggleSwitch::clicked, &controller_, &EQController::setDiagnosticRecording);
    connect(&controller_, &EQController::diagnosticRecordingChanged, this,
            [this] { recording_->setChecked(controller_.diagnosticRecording()); });
    column->addSpacing(10);
    apps_ = new AppsList(AudioActivity::outputApplications, content);
    connect(apps_, &AppsList::exclusionRequested, &controller_,
            [this](const std::string& name, bool excluded) { controller_.setExcluded(name, excluded); });
    connect(apps_, &AppsList::openChanged, this, [this] { layout()->activate(); });
    column->addWidget(apps_);
    column->addSpacing(10);
    correction_ = new CorrectionRow(content);
    column->addWidget(correction_);
    connect(correction_, &CorrectionRow::switched, this, [this](bool on) { controller_.setCorrectionEnabled(on); });
    connect(correction_, &CorrectionRow::removeRequested, this, [this] {
        correction_->showOutcome({}, false);
        controller_.removeCorrection();
    });
    connect(correction_, &CorrectionRow::importRequested, this, &EQPanelView::chooseCorrection);
    setAcceptDrops(true); // a profile dropped anywhere on the panel is imported
    column->addSpacing(14);
    column->addWidget(buildFooter());
    column->addSpacing(10);
    column->addWidget(buildMetaRow());

    overlay_ = new CreditsOverlay(this);
    overlay_->hide();
    auto* outline = new PanelSurface(PanelSurface::Kind::outline, this);

    for (QWidget* layer : {static_cast<QWidget*>(glass), static_cast<QWidget*>(gradient), content,
                           static_cast<QWidget*>(overlay_), static_cast<QWidget*>(outline)})
        layers->addWidget(layer, 0, 0);

    connect(pills_, &PresetPills::applyRequested, this, [this](const EQPreset& preset) { controller_.apply(preset); });
    connect(overlay_, &CreditsOverlay::dismissRequested, this, [this] { setShowingCredits(false); });

    connect(&controller_, &EQController::configChanged, this, &EQPanelView::refresh);
    connect(&controller_, &EQController::isBypassedChanged, this, &EQPanelView::refresh);
    connect(&controller_, &EQController::isRunningChanged, this, &EQPanelView::refresh);
    connect(&controller_, &EQController::statusChanged, this, &EQPanelView::refresh);
    connect(&controller_, &EQController::diagnosticsChanged, this, &EQPanelView::refresh);
    connect(&controller_, &EQController::perDeviceEQChanged, this, &EQPanelView::refresh);
    connect(&controller_, &EQController::excludedAppsChanged, this, &EQPanelView::refresh);
    connect(&controller_, &EQController::waitingForSoundServerChanged, this, &EQPanelView::refresh);
    // 30 times a second while shown: only the spectrum changes.
    connect(&controller_, &EQController::spectrumChanged, this, [this] {
        if (!isVisible()) {
            behind_ = true;
            return;
        }
        model_.spectrum = controller_.spectrum();
        readout_->setLevels(model_.spectrum);
    });

    present(model_);
}

QWidget* EQPanelView::buildHeader() {
    QBoxLayout* layout = nullptr;
    QWidget* header = row(this, layout, defaultSpacing);
    layout->addWidget(new TOLVOLogo(header), 0, Qt::AlignVCenter);
    layout->addStretch(1);

    bypass_ = new CapsuleButton(QStringLiteral("A/B"), TOLVOTheme::tracked(TOLVOTheme::captionBold(), 0.6),
                                {9, 4, 9, 4}, header);
    bypass_->setCheckable(true);
    bypass_->setAccessibleDescription(QStringLiteral("Compare with the sound unequalized"));
    connect(bypass_, &CapsuleButton::clicked, this, [this] { controller_.setBypassed(!controller_.isBypassed()); });
    layout->addWidget(bypass_, 0, Qt::AlignVCenter);
    layout->addSpacing(8);

    power_ = new ToggleSwitch(TOLVOTheme::yellow(), header);
    power_->setAccessibleName(QStringLiteral("Equalizer on"));
    connect(power_, &ToggleSwitch::clicked, this, [this](bool on) {
        // The switch shows the running path (or the wait for the sound server), which the
        // controller changes later; the flip only asks.
        power_->setChecked(model_.isRunning || model_.waitingForSoundServer);
        controller_.setRunning(on);
    });
    layout->addWidget(power_, 0, Qt::AlignVCenter);
    return header;
}

QWidget* EQPanelView::buildStatus() {
    auto* block = new QWidget(this);
    block->setAttribute(Qt::WA_TranslucentBackground);
    auto* stack = new QVBoxLayout(block);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);

    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    dot_ = new StatusDot(block);
    statusText_ = textLabel({}, TOLVOTheme::caption(), TOLVOTheme::white(0.55), block);
    statusText_->setWordWrap(true);
    statusText_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    line->addWidget(dot_, 0, Qt::AlignVCenter);
    line->addWidget(statusText_, 1, Qt::AlignVCenter);
    stack->addLayout(line);

    // No settings page grants access to the sound server everywhere: the button says where to look.
    privacy_ = new CapsuleButton(QStringLiteral("HOW TO ALLOW ACCESS"),
                                 TOLVOTheme::tracked(TOLVOTheme::captionBold(), 0.8), {0, 7, 0, 7}, block);
    privacy_->setLook({TOLVOTheme::ink(), TOLVOTheme::yellow(), {}});
    privacy_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    privacy_->hide();
    stack->addWidget(privacy_);
    accessHelp_ = textLabel(QStringLiteral("The sound server of your session refused TOLVO. If TOLVO runs in a sandbox "
                                           "(Flatpak, Snap), allow it sound in your desktop\u2019s app permissions; "
                                           "otherwise allow it in the server\u2019s access rules (pipewire.conf). "
                                           "Then turn TOLVO on again."),
                            TOLVOTheme::caption(), TOLVOTheme::white(0.55), block);
    accessHelp_->setWordWrap(true);
    accessHelp_->hide();
    connect(privacy_, &CapsuleButton::clicked, this, [this] {
        accessHelp_->setVisible(!accessHelp_->isVisible());
        layout()->activate();
    });
    stack->addWidget(accessHelp_);
    trayNotice_ = textLabel({}, TOLVOTheme::caption(), TOLVOTheme::yellow(), block);
    trayNotice_->setWordWrap(true);
    trayNotice_->hide();
    stack->addWidget(trayNotice_);
    return block;
}

void EQPanelView::setTrayNotice(const QString& text) {
    trayNotice_->setText(text);
    trayNotice_->setVisible(!text.isEmpty());
    layout()->activate();
}

QWidget* EQPanelView::buildSliderRow() {
    QBoxLayout* layout = nullptr;
    QWidget* sliders = row(this, layout, 0);
    const auto& bands = model_.config.bands;
    for (std::size_t i = 0; i < bands.size(); ++i) {
        auto* slider = new VerticalGainSlider(QString::fromStdString(bands[i].label), 116, 5, sliders);
        const int index = static_cast<int>(i);
        connect(slider, &VerticalGainSlider::activated, this, [this, index] { selectBand(index); });
        connect(slider, &VerticalGainSlider::gainEdited, this, [this, index](double gain) { editBand(index, gain); });
        layout->addWidget(slider, 1, Qt::AlignBottom);
        sliders_.push_back(slider);
    }
    return sliders;
}

QWidget* EQPanelView::buildOutputRow() {
    QBoxLayout* layout = nullptr;
    QWidget* outputRow = row(this, layout, 10);
    layout->addWidget(textLabel(QStringLiteral("OUTPUT"), TOLVOTheme::tracked(TOLVOTheme::captionBold(), 0.8),
                                TOLVOTheme::white(0.45), outputRow),
                      0, Qt::AlignVCenter);

    output_ = new OutputSlider(outputRow);
    output_->setAccessibleName(QStringLiteral("Output gain"));
    connect(output_, &QSlider::valueChanged, this, &EQPanelView::editOutput);
    layout->addWidget(output_, 1, Qt::AlignVCenter);

    outputText_ = new TabularText(TOLVOTheme::caption(), TOLVOTheme::white(0.6), outputRow);
    outputText_->setFixedWidth(30);
    layout->addWidget(outputText_, 0, Qt::AlignVCenter);
    return outputRow;
}

QWidget* EQPanelView::buildSwitchRow(const QString& label, const QString& accessibleName, ToggleSwitch*& toggle) {
    QBoxLayout* layout = nullptr;
    QWidget* switchRow = row(this, layout, 8);
    layout->addWidget(textLabel(label, TOLVOTheme::tracked(TOLVOTheme::captionBold(), 0.8), TOLVOTheme::white(0.45),
                                switchRow),
                      0, Qt::AlignVCenter);
    layout->addStretch(1);
    toggle = new ToggleSwitch(TOLVOTheme::yellow(), switchRow);
    toggle->setAccessibleName(accessibleName);
    layout->addWidget(toggle, 0, Qt::AlignVCenter);
    return switchRow;
}

QWidget* EQPanelView::buildFooter() {
    QBoxLayout* layout = nullptr;
    QWidget* footer = row(this, layout, 10);
    const QFont face = TOLVOTheme::tracked(TOLVOTheme::button(), 1.0);
    reset_ = new CapsuleButton(QStringLiteral("RESET"), face, {0, 10, 0, 10}, footer);
    reset_->setLook({TOLVOTheme::ink(), TOLVOTheme::yellow(), {}});
    reset_->setAccessibleDescription(QStringLiteral("All gains to 0 dB"));
    quit_ = new CapsuleButton(QStringLiteral("QUIT"), face, {0, 10, 0, 10}, footer);
    quit_->setLook({TOLVOTheme::white(0.75), {}, TOLVOTheme::white(0.25)});
    for (CapsuleButton* button : {reset_, quit_}) {
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        layout->addWidget(button, 1, Qt::AlignVCenter);
    }
    connect(reset_, &CapsuleButton::clicked, this, [this] { controller_.reset(); });
    // The shell stops the audio path when the application is about to quit.
    connect(quit_, &CapsuleButton::clicked, this, [] { QCoreApplication::quit(); });
    return footer;
}

QWidget* EQPanelView::buildMetaRow() {
    QBoxLayout* layout = nullptr;
    // The texts stay 14 apart; the padding around them is the ring's room.
    QWidget* meta = row(this, layout, 14 - 2 * linkPadding);
    support_ = plainLink(QStringLiteral("Support"), meta);
    credits_ = plainLink(QStringLiteral("Credits"), meta);
    layout->addWidget(support_, 0, Qt::AlignVCenter);
    layout->addWidget(credits_, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    connect(support_, &CapsuleButton::clicked, this, &EQPanelView::openSupport);
    connect(credits_, &CapsuleButton::clicked, this, [this] { setShowingCredits(true); });
    return meta;
}

EQPanelView::Model EQPanelView::modelOf(const EQController& controller) {
    return {controller.config(),    controller.isBypassed(), controller.spectrum(),
            controller.isRunning(), controller.status(),     controller.diagnostics(),
            controller.perDeviceEQ(), controller.excludedApps(), controller.isWaitingForSoundServer()};
}

// Nothing of a hidden panel is laid out or drawn again: it catches up when it is shown.
void EQPanelView::refresh() {
    if (!isVisible()) {
        behind_ = true;
        return;
    }
    present(modelOf(controller_));
}

void EQPanelView::catchUp() {
    if (std::exchange(behind_, false)) present(modelOf(controller_));
}

void EQPanelView::present(const Model& model) {
    model_ = model;
    behind_ = false;
    const bool running = model_.isRunning;
    const bool bypassed = model_.isBypassed;

    // Disabled while off: the same pill at half strength.
    const double strength = running ? 1.0 : 0.5;
    bypass_->setLook(bypassed ? CapsuleButton::Look{TOLVOTheme::withOpacity(TOLVOTheme::ink(), strength),
                                                    TOLVOTheme::withOpacity(TOLVOTheme::yellow(), strength), {}}
                              : CapsuleButton::Look{TOLVOTheme::white(0.7 * strength), TOLVOTheme::white(0.1 * strength), {}});
    bypass_->setEnabled(running);
    bypass_->setChecked(bypassed);
    power_->setChecked(running || model_.waitingForSoundServer);
    perDevice_->setChecked(model_.perDeviceEQ);
    correction_->setCorrection(model_.config.correction);
    apps_->setExcluded(model_.excludedApps);

    dot_->setColor(statusColor(model_.status));
    statusText_->setText(statusText(model_.status, model_.diagnostics, model_.config.bands, model_.config.correction));
    const bool denied = std::holds_alternative<EQStatus::PermissionDenied>(model_.status);
    privacy_->setVisible(denied);
    if (!denied) accessHelp_->hide();

    presentReadout();
    pills_->setBands(model_.config.bands);

    const auto& bands = model_.config.bands;
    for (std::size_t i = 0; i < sliders_.size(); ++i) {
        sliders_[i]->setGain(i < bands.size() ? bands[i].gain : 0);
        sliders_[i]->setActive(static_cast<int>(i) == activeBand_);
        sliders_[i]->setDimmed(!running);
    }

    {
        const QSignalBlocker blocker(output_);
        output_->setValue(static_cast<int>(std::lround(model_.config.outputGain * 2)));
    }
    outputText_->setText(outputGainText(model_.config.outputGain));
}

void EQPanelView::presentReadout() {
    const auto& bands = model_.config.bands;
    if (activeBand_ >= 0 && activeBand_ < static_cast<int>(bands.size())) {
        const EQBand& band = bands[static_cast<std::size_t>(activeBand_)];
        readout_->setBand(QString::fromStdString(band.label), frequencyLabel(band.frequency), gainText(band.gain));
    }
    readout_->setRunning(model_.isRunning);
    readout_->setLevels(model_.spectrum);
    readout_->setCurve(bands, activeBand_);
    readout_->setCorrection(model_.config.correction);
}

void EQPanelView::selectBand(int index) {
    if (index == activeBand_) return;
    activeBand_ = index;
    for (std::size_t i = 0; i < sliders_.size(); ++i) sliders_[i]->setActive(static_cast<int>(i) == activeBand_);
    presentReadout();
}

void EQPanelView::editBand(int index, double gain) {
    EQConfig config = controller_.config();
    if (index < 0 || index >= static_cast<int>(config.bands.size())) return;
    config.bands[static_cast<std::size_t>(index)].gain = gain;
    controller_.setConfig(config);
}

void EQPanelView::editOutput(int halfDecibels) {
    const double gain = halfDecibels / 2.0;
    if (gain == controller_.config().outputGain) return;
    EQConfig config = controller_.config();
    config.outputGain = gain;
    controller_.setConfig(config);
}

// Qt's dialog is the desktop's own file chooser, through its portal where there is one.
void EQPanelView::chooseCorrection() {
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Import a Headphone Correction"), QDir::homePath(),
                                                      QStringLiteral("Parametric EQ profiles (*.txt);;All files (*)"));
    if (!path.isEmpty()) importCorrection(path);
}

void EQPanelView::importCorrection(const QString& path) {
    try {
        correction_->showOutcome(QString::fromStdString(controller_.importCorrection(path.toStdString())), false);
    } catch (const ParametricEQText::Refused& refused) {
        correction_->showOutcome(QStringLiteral("Couldn\u2019t import: ") + QString::fromStdString(refused.what()), true);
    }
    layout()->activate();
}

namespace {

// The one local file a drop carries, or nothing.
QString droppedFile(const QMimeData* data) {
    if (!data || !data->hasUrls() || data->urls().size() != 1 || !data->urls().front().isLocalFile()) return {};
    return data->urls().front().toLocalFile();
}

} // namespace

void EQPanelView::dragEnterEvent(QDragEnterEvent* event) {
    if (!droppedFile(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void EQPanelView::dropEvent(QDropEvent* event) {
    const QString path = droppedFile(event->mimeData());
    if (path.isEmpty()) return;
    event->acceptProposedAction();
    importCorrection(path);
}

void EQPanelView::flipLaunchAtLogin(bool on) {
    launchAtLogin_ = LoginItem::setEnabled(on);
    login_->setChecked(launchAtLogin_);
    emit launchAtLoginChanged(launchAtLogin_);
}

void EQPanelView::setShowingCredits(bool showing) {
    showingCredits_ = showing;
    // Stacked under the outline and over the content, which it covers while shown.
    overlay_->setVisible(showing);
    layout()->activate(); // placed at once, not on the next pass of the event loop
    if (!showing) credits_->setFocus(Qt::OtherFocusReason);
}

void EQPanelView::openSupport() {
    const QUrl url(QStringLiteral(TOLVO_SUPPORT_URL), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) return;
    QDesktopServices::openUrl(url);
}

void EQPanelView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    catchUp();
    // The login row comes on screen with the panel: read the service again.
    launchAtLogin_ = LoginItem::isEnabled();
    login_->setChecked(launchAtLogin_);
    controller_.startSpectrum();
    focusFirstControl();
}

void EQPanelView::focusFirstControl() {
    QWidget* first = nextInFocusChain();
    while (first != this && !(first->focusPolicy() & Qt::TabFocus && first->isVisibleTo(this) && first->isEnabled()))
        first = first->nextInFocusChain();
    if (first == this) return;
    // Not from the keyboard: no ring until a key works it.
    first->setFocus(Qt::PopupFocusReason);
}

void EQPanelView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    controller_.stopSpectrum();
    // A control that kept the focus would get it back on the next opening without a focus event,
    // and a screen reader would not say where it is.
    if (QWidget* focused = focusWidget()) focused->clearFocus();
}

QColor EQPanelView::statusColor(const EQController::Status& status) {
    return std::visit(Overloaded{
                          [](const EQStatus::Capturing&) { return TOLVOTheme::yellow(); },
                          [](const EQStatus::Failed&) { return TOLVOTheme::alert(); },
                          [](const EQStatus::PermissionDenied&) { return TOLVOTheme::alert(); },
                          [](const EQStatus::Starting&) { return TOLVOTheme::white(0.4); },
                          [](const EQStatus::Idle&) { return TOLVOTheme::white(0.4); },
                          [](const EQStatus::Off&) { return TOLVOTheme::white(0.25); },
                      },
                      status);
}

QString EQPanelView::presetSuffix(const std::vector<EQBand>& bands) {
    const auto match = EQPresets::matching(bands);
    if (!match) return {};
    return QStringLiteral(" \u00B7 ") + QString::fromStdString(match->name).toUpper();
}

QString EQPanelView::statusText(const EQController::Status& status, const std::string& diagnostics,
                                const std::vector<EQBand>& bands, const std::optional<CorrectionProfile>& correction) {
    const QString line = QString::fromStdString(diagnostics);
    const QString named = correction && correction->enabled
                              ? QStringLiteral(" \u00B7 ") + QString::fromStdString(correction->name)
                              : QString();
    return std::visit(
        Overloaded{
            [&](const EQStatus::Capturing& c) {
                const QString glitches =
                    c.glitches >= 1 ? QStringLiteral(" \u00B7 %1 glitches/s").arg(c.glitches) : QString();
                return line + glitches + named + presetSuffix(bands);
            },
            [](const EQStatus::Failed& f) { return QString::fromStdString(f.message); },
            [&](const EQStatus::Off&) { return QStringLiteral("Off \u2014 audio untouched") + presetSuffix(bands); },
            [&](const EQStatus::Starting&) { return QStringLiteral("Starting\u2026") + named + presetSuffix(bands); },
            [&](const EQStatus::Idle&) { return line + named + presetSuffix(bands); },
            [](const EQStatus::PermissionDenied&) { return QStringLiteral("Needs access to the sound server"); },
        },
        status);
}

QString EQPanelView::frequencyLabel(double hertz) {
    if (hertz >= 1000) return QString::asprintf("%.0f kHz", hertz / 1000);
    return QString::asprintf("%.0f Hz", hertz);
}

QString EQPanelView::gainText(double gain) {
    // Gains are finite and within ±24 dB, so the truncation fits.
    const long long n = static_cast<long long>(std::trunc(gain));
    return n < 0 ? QStringLiteral("-%1").arg(-n) : QStringLiteral("+%1").arg(n);
}

QString EQPanelView::outputGainText(double gain) { return QString::asprintf("%+.1f", gain); }

} // namespace tolvo
