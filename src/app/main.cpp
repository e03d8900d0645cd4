// The TOLVO executable: binds the platform (event loop, sound server, fonts, termination signals)
// and hands over to the application.
#include "app/TOLVOApp.h"
#include "app/TerminationSignals.h"
#include "audio/hal/Backend.h"
#include "audio/pipewire/PipeWireBackend.h"
#include "control/AudioLifecycleCoordinator.h"
#include "control/QtMainLoop.h"
#include "ui/TOLVOTheme.h"

#include <QApplication>

#include <cstdlib>

namespace {

bool hasVariable(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// A tray popup is placed at absolute screen positions, which Wayland does not let clients do:
// prefer the X11 compatibility display when there is one. With no display at all the equalizer
// still runs, without a window system.
void choosePlatform() {
    if (hasVariable("QT_QPA_PLATFORM")) return;
    if (hasVariable("DISPLAY"))
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    else if (!hasVariable("WAYLAND_DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

} // namespace

int main(int argc, char** argv) {
    choosePlatform();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tolvo"));
    QApplication::setApplicationDisplayName(QStringLiteral("TOLVO"));
    QApplication::setApplicationVersion(QStringLiteral(TOLVO_VERSION_STRING));
    QApplication::setDesktopFileName(QStringLiteral("tolvo"));

    tolvo::QtMainLoop mainLoop;
    tolvo::hal::install(tolvo::PipeWireBackend::create());
    tolvo::TOLVOTheme::registerFonts();
    tolvo::TerminationSignals::install();

    int status = 0;
    {
        tolvo::TOLVOApp app;
        status = app.run();
    }
    // The audio path is already down. The coordinator's thread ends while the main loop is still
    // there to take its last posts; then leave the sound server before the statics go.
    tolvo::AudioLifecycleCoordinator::endSharedThread();
    tolvo::hal::install(nullptr);
    return status;
}
