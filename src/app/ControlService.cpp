#include "app/ControlService.h"

#include "app/ControlBus.h"
#include "control/AudioPathController.h"
#include "control/EQModel.h"
#include "control/ExcludedApps.h"
#include "control/GainLimits.h"
#include "control/StatusText.h"
#include "diagnostics/EQLog.h"
#include "dsp/EQPresets.h"
#include "dsp/ParametricEQText.h"

#include <QDBusMessage>
#include <QPointer>
#include <QStringList>

#include <filesystem>
#include <stdexcept>

namespace tolvo {

ControlService::ControlService(EQModel& model, AudioPathController& path, std::function<void()> showPanel,
                               QObject* parent)
    : QObject(parent), model_(model), path_(path), showPanel_(std::move(showPanel)),
      bus_(QStringLiteral("not exported")) {
    announced_ = properties();
    for (auto change : {&EQModel::configChanged, &EQModel::isBypassedChanged, &EQModel::excludedAppsChanged})
        connect(&model_, change, this, &ControlService::announceChanges);
    for (auto change : {&AudioPathController::isRunningChanged, &AudioPathController::statusChanged,
                        &AudioPathController::diagnosticsChanged, &AudioPathController::waitingForSoundServerChanged})
        connect(&path_, change, this, &ControlService::announceChanges);
}

QString ControlService::presetNames() {
    QStringList names;
    for (const EQPreset& preset : EQPresets::all()) names << QString::fromStdString(preset.name);
    return names.join(QStringLiteral(", "));
}

QString ControlService::quoted(const QString& given) {
    constexpr qsizetype echoed = 100;
    if (given.size() <= echoed) return u'"' + given + u'"';
    return u'"' + given.left(echoed) + QStringLiteral("\u2026\"");
}

bool ControlService::exportOn(QDBusConnection bus) {
    if (!bus.isConnected()) return false;
    if (!bus.registerObject(QString::fromLatin1(ControlBus::path), this,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties)) {
        EQLog::trace("cannot put the control interface on the session bus — scripts cannot reach this TOLVO");
        return false;
    }
    bus_ = bus;
    return true;
}

QString ControlService::status() const {
    return StatusText::of(path_.status(), path_.diagnostics(), model_.config().bands, model_.config().correction);
}

QList<double> ControlService::gains() const {
    QList<double> gains;
    for (const EQBand& band : model_.config().bands) gains << band.gain;
    return gains;
}

double ControlService::outputGain() const { return model_.config().outputGain; }
// On while it waits for the sound server too: it equalizes again as soon as the server is back.
bool ControlService::enabled() const { return path_.isRunning() || path_.isWaitingForSoundServer(); }
bool ControlService::bypassed() const { return model_.isBypassed(); }

QString ControlService::correction() const {
    const auto& correction = model_.config().correction;
    return correction ? QString::fromStdString(correction->name) : QString();
}

bool ControlService::correctionEnabled() const {
    const auto& correction = model_.config().correction;
    return correction && correction->enabled;
}

QString ControlService::correctionSummary() const {
    const auto& correction = model_.config().correction;
    if (!correction) return QStringLiteral("none");
    const QString name = QString::fromStdString(correction->name);
    if (!correction->enabled) return name + QStringLiteral(" (off)");
    const int filters = correction->appliedFilterCount();
    return QStringLiteral("%1 (%2 %3, preamp %4 dB)")
        .arg(name)
        .arg(filters)
        .arg(filters == 1 ? QStringLiteral("filter") : QStringLiteral("filters"))
        .arg(QString::number(correction->preamp));
}

QStringList ControlService::excludedApps() const {
    QStringList names;
    for (const std::string& name : model_.excludedApps()) names << QString::fromStdString(name);
    return names;
}

void ControlService::On() { switchTo(true); }
void ControlService::Off() { switchTo(false); }
// Decides from where the calls before it lead, not from a start they began that is still under way.
void ControlService::Toggle() { switchTo(!path_.runningRequested()); }

// Answered once the switch is carried out, so that what a script asks next shows it; a start that
// failed is answered with the status line's reason.
void ControlService::switchTo(bool on) {
    if (!calledFromDBus()) return path_.setRunning(on);
    setDelayedReply(true);
    path_.setRunning(on, [self = QPointer(this), call = message(), bus = connection(), on] {
        if (on && self && self->failedToStart()) {
            bus.send(call.createErrorReply(QString::fromLatin1(ControlBus::startFailedError),
                                           QStringLiteral("couldn't switch on: ") + self->status()));
        } else {
            bus.send(call.createReply());
        }
    });
}

// Waiting for the sound server is no failure: the equalizer is on and starts when the server is back.
bool ControlService::failedToStart() const {
    const EQStatus::Status& status = path_.status();
    return !path_.isRunning() && !path_.isWaitingForSoundServer() &&
           (std::holds_alternative<EQStatus::Failed>(status) ||
            std::holds_alternative<EQStatus::PermissionDenied>(status));
}

void ControlService::Bypass() {
    if (!path_.isRunning()) return fail(ControlBus::notOnError, QStringLiteral("A/B works only while TOLVO is on"));
    model_.setBypassed(!model_.isBypassed());
}

void ControlService::SetPreset(const QString& name) {
    const auto preset = EQPresets::named(name.toStdString());
    if (!preset)
        return fail(ControlBus::unknownPresetError,
                    QStringLiteral("no preset named %1; the presets are %2").arg(quoted(name), presetNames()));
    model_.apply(*preset);
}

void ControlService::SetGains(const QList<double>& gains) {
    const std::vector<double> values(gains.begin(), gains.end());
    if (const auto problem = GainLimits::bandGainsProblem(values))
        return fail(ControlBus::invalidGainError, QString::fromStdString(*problem));
    EQConfig next = model_.config();
    for (std::size_t index = 0; index < values.size(); ++index) next.bands[index].gain = values[index] + 0.0; // no -0
    model_.setConfig(next);
}

void ControlService::SetOutputGain(double gain) {
    if (const auto problem = GainLimits::outputGainProblem(gain))
        return fail(ControlBus::invalidGainError, QString::fromStdString(*problem));
    EQConfig next = model_.config();
    next.outputGain = gain + 0.0;
    model_.setConfig(next);
}

void ControlService::ShowPanel() {
    if (showPanel_) showPanel_();
}

// Paths come from another process, whose working folder is not ours.
QString ControlService::ImportCorrection(const QString& path) {
    const std::filesystem::path file = path.toStdString();
    if (!file.is_absolute()) {
        fail(ControlBus::badProfileError, QStringLiteral("\"%1\" is not an absolute path").arg(path));
        return {};
    }
    try {
        return QString::fromStdString(model_.importCorrection(file));
    } catch (const ParametricEQText::Refused& refused) {
        fail(ControlBus::badProfileError, QString::fromStdString(refused.what()));
        return {};
    }
}

void ControlService::SetCorrectionEnabled(bool enabled) {
    if (!model_.setCorrectionEnabled(enabled))
        fail(ControlBus::noCorrectionError, QStringLiteral("no correction is imported"));
}

void ControlService::ExportChain(const QString& path) {
    const std::filesystem::path file = path.toStdString();
    if (!file.is_absolute()) return fail(ControlBus::failedError, QStringLiteral("\"%1\" is not an absolute path").arg(path));
    try {
        model_.exportChain(file);
    } catch (const std::runtime_error& error) {
        fail(ControlBus::failedError, QString::fromStdString(error.what()));
    }
}

void ControlService::SetExcluded(const QString& name, bool excluded) {
    if (!model_.setExcluded(name.toStdString(), excluded))
        fail(ControlBus::badApplicationError,
             QStringLiteral("%1 is not an application name (empty, over %2 bytes or with control characters)")
                 .arg(quoted(name))
                 .arg(ExcludedApps::maxNameBytes));
}

void ControlService::fail(const char* errorName, const QString& message) {
    if (calledFromDBus()) sendErrorReply(QString::fromLatin1(errorName), message);
}

QVariantMap ControlService::properties() const {
    return {{QStringLiteral("Status"), status()},
            {QStringLiteral("Gains"), QVariant::fromValue(gains())},
            {QStringLiteral("OutputGain"), outputGain()},
            {QStringLiteral("Enabled"), enabled()},
            {QStringLiteral("Bypassed"), bypassed()},
            {QStringLiteral("Correction"), correction()},
            {QStringLiteral("CorrectionEnabled"), correctionEnabled()},
            {QStringLiteral("CorrectionSummary"), correctionSummary()},
            {QStringLiteral("ExcludedApps"), excludedApps()}};
}

// Only what differs from the last announcement: the status is assigned every second while running,
// and its text rarely changes.
void ControlService::announceChanges() {
    const QVariantMap now = properties();
    QVariantMap changed;
    for (auto it = now.cbegin(); it != now.cend(); ++it)
        if (announced_.value(it.key()) != it.value()) changed.insert(it.key(), it.value());
    announced_ = now;
    if (changed.isEmpty() || !bus_.isConnected()) return;
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(ControlBus::path),
                                                     QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    signal << QString::fromLatin1(ControlBus::interface) << changed << QStringList();
    bus_.send(signal);
}

} // namespace tolvo
