#pragma once

#include "app/AppDelegate.h"
#include "control/AudioPathController.h"
#include "control/EQModel.h"
#include "control/SleepWakeMonitor.h"

#include <memory>

namespace tolvo {

class ControlService;
class TrayShell;

// The application: the machine's sleep and wake, the model, the path controller playing it, its
// delegate, the tray scene built from them, and their interface on the session bus.
class TOLVOApp {
public:
    // How TOLVO was started: by the user (the application menu, a terminal), who is shown the
    // panel when no tray can show the icon, or by the login session, which stays quiet.
    enum class Start { user, login };

    explicit TOLVOApp(Start start = Start::user);
    ~TOLVOApp();

    // Builds the scene, puts the control interface on the session bus, has the delegate launch once the event loop runs and stop the audio path
    // when the application is about to quit, and runs the loop. Needs a QApplication.
    int run();

private:
    Start start_;
    SleepWakeMonitor sleepWake_;
    EQModel model_;
    AudioPathController path_;
    AppDelegate appDelegate_;
    std::unique_ptr<TrayShell> scene_;
    std::unique_ptr<ControlService> control_;
};

} // namespace tolvo
