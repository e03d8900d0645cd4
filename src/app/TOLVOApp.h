#pragma once

#include "app/AppDelegate.h"

#include <memory>

namespace tolvo {

class ControlService;
class EQController;
class TrayShell;

// The application: its delegate, the one controller, the tray scene built from them, and the
// controller's interface on the session bus.
class TOLVOApp {
public:
    TOLVOApp();
    ~TOLVOApp();

    // Builds the scene, puts the control interface on the session bus, has the delegate launch once the event loop runs and stop the audio path
    // when the application is about to quit, and runs the loop. Needs a QApplication.
    int run();

private:
    AppDelegate appDelegate_;
    EQController& controller_;
    std::unique_ptr<TrayShell> scene_;
    std::unique_ptr<ControlService> control_;
};

} // namespace tolvo
