#include "ui/TrayMenu.h"

#include "control/EQController.h"
#include "control/LoginItem.h"
#include "dsp/EQPresets.h"

#include <QAction>
#include <QActionGroup>
#include <QCoreApplication>

namespace tolvo {

TrayMenu::TrayMenu(EQController& controller, QWidget* parent) : QMenu(parent), controller_(controller) {
    setTitle(QStringLiteral("TOLVO"));

    open_ = addAction(QStringLiteral("Open TOLVO"));
    connect(open_, &QAction::triggered, this, &TrayMenu::openPanelRequested);
    addSeparator();

    power_ = addSwitch(
        QStringLiteral("Equalizer On"),
        [this] { return controller_.isRunning() || controller_.isWaitingForSoundServer(); },
        [this](bool on) { controller_.setRunning(on); });
    bypass_ = addSwitch(
        QStringLiteral("A/B Bypass"), [this] { return controller_.isBypassed(); },
        [this](bool on) { controller_.setBypassed(on); });
    addSeparator();

    // Optional exclusivity: one preset or none (bands set by hand) is checked.
    presetGroup_ = new QActionGroup(this);
    presetGroup_->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    for (const EQPreset& preset : EQPresets::all()) {
        QAction* action = addAction(QString::fromStdString(preset.name));
        action->setCheckable(true);
        presetGroup_->addAction(action);
        connect(action, &QAction::triggered, this, [this, preset] {
            controller_.apply(preset);
            refresh(); // applying the preset already matched changes nothing the signals report
        });
        presets_.push_back(action);
    }
    addSeparator();

    login_ = addSwitch(
        QStringLiteral("Launch at Login"), [] { return LoginItem::isEnabled(); },
        [](bool on) { LoginItem::setEnabled(on); });
    perDevice_ = addSwitch(
        QStringLiteral("EQ per Device"), [this] { return controller_.perDeviceEQ(); },
        [this](bool on) { controller_.setPerDeviceEQ(on); });
    recording_ = addSwitch(
        QStringLiteral("Diagnostic Recording"), [this] { return controller_.diagnosticRecording(); },
        [this](bool on) { controller_.setDiagnosticRecording(on); });
    addSeparator();

    quit_ = addAction(QStringLiteral("Quit TOLVO"));
    // As the panel's QUIT: the shell stops the audio path when the application is about to quit.
    connect(quit_, &QAction::triggered, this, [] { QCoreApplication::quit(); });

    connect(&controller_, &EQController::isRunningChanged, this, &TrayMenu::refresh);
    connect(&controller_, &EQController::isBypassedChanged, this, &TrayMenu::refresh);
    connect(&controller_, &EQController::configChanged, this, &TrayMenu::refresh);
    connect(&controller_, &EQController::perDeviceEQChanged, this, &TrayMenu::refresh);
    connect(&controller_, &EQController::diagnosticRecordingChanged, this, &TrayMenu::refresh);
    connect(&controller_, &EQController::waitingForSoundServerChanged, this, &TrayMenu::refresh);
    connect(this, &QMenu::aboutToShow, this, &TrayMenu::refresh);
    refresh();
}

QAction* TrayMenu::addSwitch(const QString& text, std::function<bool()> state, std::function<void(bool)> flip) {
    QAction* action = addAction(text);
    action->setCheckable(true);
    connect(action, &QAction::triggered, this, [this, flip = std::move(flip)](bool on) {
        flip(on);
        refresh();
    });
    switches_.push_back({action, std::move(state)});
    return action;
}

void TrayMenu::refresh() {
    for (const auto& s : switches_) s.action->setChecked(s.state());
    // Comparing with the unequalized sound means nothing while nothing is equalized.
    bypass_->setVisible(controller_.isRunning());

    const auto match = EQPresets::matching(controller_.config().bands);
    const auto& all = EQPresets::all();
    for (std::size_t i = 0; i < presets_.size(); ++i) presets_[i]->setChecked(match && *match == all[i]);
}

} // namespace tolvo
