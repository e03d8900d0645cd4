#pragma once

#include <QObject>

namespace tolvo {

class AudioPathController;
class SleepWakeMonitor;

// Starts the audio path once the application has finished launching and stops it, synchronously,
// before the process exits (quit or a termination signal). Main thread only.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    // Both outlive the delegate.
    AppDelegate(AudioPathController& path, SleepWakeMonitor& sleepWake);

    // Subscribes to sleep and wake, then either switches the equalizer on (TOLVO_AUTOSTART is
    // exactly "1") or restores the persisted on/off state.
    void applicationDidFinishLaunching();
    // Stops the processor directly, bypassing the lifecycle coordinator, then writes the settings
    // changes still pending; stores no new value.
    void applicationWillTerminate();

private:
    AudioPathController& path_;
    SleepWakeMonitor& sleepWake_;
};

} // namespace tolvo
