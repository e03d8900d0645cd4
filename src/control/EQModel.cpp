#include "control/EQModel.h"

#include "audio/DeviceQueries.h"
#include "control/CorrectionFile.h"
#include "control/DeviceProfiles.h"
#include "control/EQSettings.h"
#include "control/ExcludedApps.h"
#include "control/SettingsStore.h"
#include "diagnostics/EQLog.h"

#include <QPointer>

#include <algorithm>
#include <utility>

namespace tolvo {

EQModel::EQModel()
    : config_(EQSettings::loadConfig()),
      perDeviceEQ_(EQSettings::perDeviceEQ()),
      excludedApps_(ExcludedApps::load()),
      diagnosticRecording_(EQSettings::diagnosticRecording()) {}

EQModel::~EQModel() = default;

void EQModel::setConfig(const EQConfig& config) {
    config_ = config;
    emit configChanged();
    saveConfig();
}

// The top-level gains always follow, so turning per-device settings off keeps what was heard last.
void EQModel::saveConfig() {
    EQSettings::saveGains(config_.bands);
    EQSettings::saveCorrection(config_.correction);
    SettingsStore::setDouble(EQSettings::Key::outputGain, config_.outputGain);
    if (!perDeviceEQ_) return;
    if (!profileIdentity_) followDefaultOutputDevice();
    if (profileIdentity_) DeviceProfiles::save(*profileIdentity_, config_);
}

void EQModel::setPerDeviceEQ(bool enabled) {
    if (enabled == perDeviceEQ_) return;
    perDeviceEQ_ = enabled;
    SettingsStore::setBool(EQSettings::Key::perDeviceEQ, enabled);
    EQLog::trace("per-device EQ " + std::string(enabled ? "on" : "off"));
    emit perDeviceEQChanged();
    if (enabled) {
        followDefaultOutputDevice();
        adoptDeviceProfile(profileIdentity_);
        keepProfileOfPlayingOutput();
        listenForRouteChanges();
    } else {
        routeListener_.remove();
        EQSettings::saveGains(config_.bands);
        SettingsStore::setDouble(EQSettings::Key::outputGain, config_.outputGain);
    }
}

bool EQModel::setExcluded(const std::string& name, bool excluded) {
    const std::optional<std::string> application = ExcludedApps::normalized(QString::fromStdString(name));
    if (!application) return false;
    const auto listed = std::find(excludedApps_.begin(), excludedApps_.end(), *application);
    if ((listed != excludedApps_.end()) == excluded) return true;
    if (excluded)
        excludedApps_.push_back(*application);
    else
        excludedApps_.erase(listed);
    ExcludedApps::save(excludedApps_);
    EQLog::trace("application " + *application + (excluded ? " left alone" : " equalized again"));
    emit excludedAppsChanged();
    return true;
}

void EQModel::setDiagnosticRecording(bool on) {
    if (on == diagnosticRecording_) return;
    diagnosticRecording_ = on;
    SettingsStore::setBool(EQSettings::Key::diagnosticRecording, on);
    EQLog::trace("diagnostic recording " + std::string(on ? "on" : "off"));
    emit diagnosticRecordingChanged();
}

void EQModel::loadDefaultOutputProfile() {
    if (!perDeviceEQ_) return;
    followDefaultOutputDevice();
    adoptDeviceProfile(profileIdentity_);
}

void EQModel::setOutputPlaying(bool playing) {
    outputPlaying_ = playing;
    if (!playing) return;
    keepProfileOfPlayingOutput();
    listenForRouteChanges();
}

void EQModel::stopFollowingOutput() {
    outputPlaying_ = false;
    routeListener_.remove();
}

void EQModel::followDefaultOutputDevice() {
    const std::optional<graph::NodeId> device = OutputDevice::defaultDeviceID();
    profileDevice_ = device.value_or(graph::kNone);
    profileIdentity_ = device ? OutputDevice::identity(*device) : std::nullopt;
}

void EQModel::adoptDeviceProfile(const std::optional<std::string>& identity) {
    EQConfig next = EQSettings::loadConfig();
    if (identity) {
        if (std::optional<EQConfig> profile = DeviceProfiles::load(*identity)) next = std::move(*profile);
    }
    // The band ids stay, so views keyed by them keep their selection.
    for (std::size_t index = 0; index < next.bands.size() && index < config_.bands.size(); ++index)
        next.bands[index].id = config_.bands[index].id;
    if (next == config_) return;
    config_ = std::move(next);
    emit configChanged();
}

// The curve an output first plays with per-device EQ on becomes its own; without this it would
// later start from whatever another output stored last.
void EQModel::keepProfileOfPlayingOutput() {
    if (!perDeviceEQ_ || !profileIdentity_ || !outputPlaying_) return;
    if (!DeviceProfiles::has(*profileIdentity_)) DeviceProfiles::save(*profileIdentity_, config_);
}

void EQModel::listenForRouteChanges() {
    routeListener_.remove();
    if (!perDeviceEQ_ || profileDevice_ == graph::kNone || !outputPlaying_) return;
    routeListener_.install(graph::GraphEvent::routeChanged, [self = QPointer(this)] {
        if (self) self->onRouteChange();
    });
}

// The same device plays on another route of its card: another output to the user.
void EQModel::onRouteChange() {
    if (!perDeviceEQ_ || profileDevice_ == graph::kNone) return;
    const std::optional<std::string> identity = OutputDevice::identity(profileDevice_);
    if (!identity || identity == profileIdentity_) return;
    EQLog::trace("output route changed — loading the profile of " + *identity);
    profileIdentity_ = identity;
    adoptDeviceProfile(profileIdentity_);
    keepProfileOfPlayingOutput();
}

void EQModel::setBypassed(bool bypassed) {
    isBypassed_ = bypassed;
    emit isBypassedChanged();
}

// Bypass feeds a flat curve without the correction; the limiter and the output stage still run.
EQConfig EQModel::playedConfig() const {
    EQConfig played = config_;
    if (isBypassed_) {
        for (EQBand& band : played.bands) band.gain = 0;
        played.outputGain = 0;
        played.correction.reset();
    }
    return played;
}

void EQModel::apply(const EQPreset& preset) {
    EQConfig next = config_;
    preset.applyTo(next);
    setConfig(next);
}

std::string EQModel::importCorrection(const std::filesystem::path& path) {
    const CorrectionFile::Imported imported = CorrectionFile::read(path); // throws, changing nothing
    EQConfig next = config_;
    next.correction = imported.profile;
    setConfig(next);
    const std::string summary = imported.summary();
    EQLog::trace("correction imported — " + summary);
    return summary;
}

bool EQModel::setCorrectionEnabled(bool enabled) {
    if (!config_.correction) return false;
    if (config_.correction->enabled == enabled) return true;
    EQConfig next = config_;
    next.correction->enabled = enabled;
    setConfig(next);
    return true;
}

void EQModel::removeCorrection() {
    if (!config_.correction) return;
    EQConfig next = config_;
    next.correction.reset();
    setConfig(next);
}

void EQModel::exportChain(const std::filesystem::path& path) const {
    CorrectionFile::write(path, CorrectionFile::chainText(config_));
}

void EQModel::reset() {
    EQConfig next = config_;
    for (EQBand& band : next.bands) band.gain = 0;
    next.outputGain = 0;
    setConfig(next);
}

} // namespace tolvo
