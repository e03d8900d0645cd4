#pragma once

#include "audio/GraphEventListener.h"
#include "audio/graph/AudioGraph.h"
#include "dsp/EQConfig.h"
#include "dsp/EQPreset.h"

#include <QObject>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvo {

// What the user chose, and keeps from one launch to the next: the configuration (bands, output gain,
// correction), A/B, the per-device profiles, the applications left alone and the diagnostic
// recording switch. Every change is stored and announced by its signal; the path controller plays
// what it announces. Main (Qt) thread only.
class EQModel : public QObject {
    Q_OBJECT

public:
    // From the settings stored so far.
    EQModel();
    ~EQModel() override;

    const EQConfig& config() const noexcept { return config_; }
    void setConfig(const EQConfig& config); // every assignment announces and persists
    bool isBypassed() const noexcept { return isBypassed_; }
    void setBypassed(bool bypassed);
    // What the equalizer is to play: the live configuration, flat while A/B is on.
    EQConfig playedConfig() const;
    // One configuration per output device: each device keeps its own gains, loaded whenever the
    // path starts on it; a device without a profile starts from the last stored configuration,
    // which becomes its own the first time it plays.
    bool perDeviceEQ() const noexcept { return perDeviceEQ_; }
    void setPerDeviceEQ(bool enabled);
    // The applications whose streams are left on the device they would play on without us, in the
    // order they were added. A change applies at once to the streams playing.
    const std::vector<std::string>& excludedApps() const noexcept { return excludedApps_; }
    // False, changing nothing, for a name that cannot be an application's (ExcludedApps::normalized).
    bool setExcluded(const std::string& name, bool excluded);
    // Whether the diagnostic recorder keeps what is heard in the cache folder; turning it off also
    // removes the recordings kept so far (the path controller does, once its recorder is flushed).
    bool diagnosticRecording() const noexcept { return diagnosticRecording_; }
    void setDiagnosticRecording(bool on);

    void apply(const EQPreset& preset);
    void reset();
    // The headphone or speaker correction, config().correction, in front of the bands and stored
    // as they are (per output with perDeviceEQ). Imports the profile file at `path`, switched on,
    // and answers its summary; throws ParametricEQText::Refused, changing nothing.
    std::string importCorrection(const std::filesystem::path& path);
    // False when there is no correction to switch.
    bool setCorrectionEnabled(bool enabled);
    void removeCorrection();
    // Writes the chain as parametric text (CorrectionFile::chainText); throws std::runtime_error.
    void exportChain(const std::filesystem::path& path) const;

    // What the path tells of the output it plays on. Before it plays on the default output (at a
    // start, or as it moves there): with per-device EQ, that output's profile becomes the live
    // configuration, so that it goes into the equalizer's first block there.
    void loadDefaultOutputProfile();
    // The path plays on the default output (its curve becomes the output's own, and a route
    // change loads another output's), or has let go of it.
    void setOutputPlaying(bool playing);
    // The path is gone: the output's route is no longer followed.
    void stopFollowingOutput();

signals:
    void configChanged();
    void isBypassedChanged();
    void perDeviceEQChanged();
    void excludedAppsChanged();
    void diagnosticRecordingChanged();

private:
    void saveConfig();

    // The device whose profile is live: the default output, read now.
    void followDefaultOutputDevice();
    // Makes the profile of `identity` (or, without one, the stored configuration) the live one.
    void adoptDeviceProfile(const std::optional<std::string>& identity);
    void keepProfileOfPlayingOutput();
    void listenForRouteChanges();
    void onRouteChange();

    EQConfig config_;
    bool isBypassed_ = false;
    bool perDeviceEQ_;
    std::vector<std::string> excludedApps_;
    bool diagnosticRecording_;
    bool outputPlaying_ = false;
    graph::NodeId profileDevice_ = graph::kNone;
    std::optional<std::string> profileIdentity_;
    GraphEventListener routeListener_;
};

} // namespace tolvo
