#pragma once

#include <QObject>

namespace tolvo {

// Starts the audio path once the application has finished launching and stops it, synchronously,
// before the process exits (quit or a termination signal). Main thread only.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    AppDelegate() = default;

    // Subscribes to sleep and wake, then either switches the equalizer on (TOLVO_AUTOSTART is
    // exactly "1") or restores the persisted on/off state.
    void applicationDidFinishLaunching();
    // Stops the processor directly, bypassing the lifecycle coordinator, then writes the settings
    // changes still pending; stores no new value.
    void applicationWillTerminate();
};

} // namespace tolvo
