#include "ui/TrayMenu.h"

#include "control/AudioPathController.h"
#include "control/EQModel.h"
#include "control/LoginItem.h"
#include "dsp/EQPresets.h"

#include <QAction>
#include <QActionGroup>
#include <QCoreApplication>

namespace tolvo {

TrayMenu::TrayMenu(EQModel& model, AudioPathController& path, QWidget* parent)
    : QMenu(parent), model_(model), path_(path) {
    setTitle(QStringLiteral("TOLVO"));

    open_ = addAction(QStringLiteral("Open TOLVO"));
    connect(open_, &QAction::triggered, this, &TrayMenu::openPanelRequested);
    addSeparator();

    power_ = addSwitch(
        QStringLiteral("Equalizer On"),
        [this] { return path_.isRunning() || path_.isWaitingForSoundServer(); },
        [this](bool on) { path_.setRunning(on); });
    bypass_ = addSwitch(
        QStringLiteral("A/B Bypass"), [this] { return model_.isBypassed(); },
        [this](bool on) { model_.setBypassed(on); });
    addSeparator();

    // Optional exclusivity: one preset or none (bands set by hand) is checked.
    presetGroup_ = new QActionGroup(this);
    presetGroup_->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    for (const EQPreset& preset : EQPresets::all()) {
        QAction* action = addAction(QString::fromStdString(preset.name));
        action->setCheckable(true);
        presetGroup_->addAction(action);
        connect(action, &QAction::triggered, this, [this, preset] {
            model_.apply(preset);
            refresh(); // applying the preset already matched changes nothing the signals report
        });
        presets_.push_back(action);
    }
    correction_ = addSwitch(
        QStringLiteral("Correction"),
        [this] { return model_.config().correction && model_.config().correction->enabled; },
        [this](bool on) { model_.setCorrectionEnabled(on); });
    addSeparator();

    login_ = addSwitch(
        QStringLiteral("Launch at Login"), [] { return LoginItem::isEnabled(); },
        [](bool on) { LoginItem::setEnabled(on); });
    perDevice_ = addSwitch(
        QStringLiteral("EQ per Device"), [this] { return model_.perDeviceEQ(); },
        [this](bool on) { model_.setPerDeviceEQ(on); });
    recording_ = addSwitch(
        QStringLiteral("Diagnostic Recording"), [this] { return model_.diagnosticRecording(); },
        [this](bool on) { model_.setDiagnosticRecording(on); });
    addSeparator();

    quit_ = addAction(QStringLiteral("Quit TOLVO"));
    // As the panel's QUIT: the shell stops the audio path when the application is about to quit.
    connect(quit_, &QAction::triggered, this, [] { QCoreApplication::quit(); });

    connect(&path_, &AudioPathController::isRunningChanged, this, &TrayMenu::refresh);
    connect(&model_, &EQModel::isBypassedChanged, this, &TrayMenu::refresh);
    connect(&model_, &EQModel::configChanged, this, &TrayMenu::refresh);
    connect(&model_, &EQModel::perDeviceEQChanged, this, &TrayMenu::refresh);
    connect(&model_, &EQModel::diagnosticRecordingChanged, this, &TrayMenu::refresh);
    connect(&path_, &AudioPathController::waitingForSoundServerChanged, this, &TrayMenu::refresh);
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
    bypass_->setVisible(path_.isRunning());

    const auto match = EQPresets::matching(model_.config().bands);
    const auto& all = EQPresets::all();
    for (std::size_t i = 0; i < presets_.size(); ++i) presets_[i]->setChecked(match && *match == all[i]);

    const auto& correction = model_.config().correction;
    correction_->setVisible(correction.has_value());
    // "&" would mark a mnemonic in an entry's text.
    if (correction)
        correction_->setText(QStringLiteral("Correction: ") +
                             QString::fromStdString(correction->name).replace(u'&', QStringLiteral("&&")));
}

} // namespace tolvo
