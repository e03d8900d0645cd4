// The TOLVO executable. With arguments (but --login), the command-line client of the running TOLVO. Without,
// the application: unless one runs already in this session (its panel is then opened), binds the
// platform (event loop, sound server, fonts, termination signals) and hands over to it.
#include "app/CommandLine.h"
#include "app/SingleInstance.h"
#include "app/TOLVOApp.h"
#include "app/TerminationSignals.h"
#include "audio/pipewire/PipeWireGraph.h"
#include "control/AudioLifecycleCoordinator.h"
#include "control/QtMainLoop.h"
#include "runtime/FileSizeLimit.h"
#include "ui/TOLVOTheme.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusObjectPath>

#include <cstdlib>
#include <cstring>

namespace {

bool hasVariable(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// A tray popup is placed at absolute screen positions, which Wayland does not let clients do:
// prefer the X11 compatibility display when there is one. On Wayland alone the panel is a window
// of its own. With no display at all (or no Wayland support installed) the equalizer still runs,
// without a window system.
void choosePlatform() {
    if (hasVariable("QT_QPA_PLATFORM")) return;
    if (hasVariable("DISPLAY"))
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    else if (hasVariable("WAYLAND_DISPLAY"))
        setenv("QT_QPA_PLATFORM", "wayland;offscreen", 1);
    else
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

} // namespace

int main(int argc, char** argv) {
    // QtDBus's connection thread is stopped at exit and may still dispatch a message then; Qt's
    // registry of custom types has to outlive it, so it is made (by a first registration) before
    // the bus is touched: what is made first is destroyed last.
    qRegisterMetaType<QDBusObjectPath>();

    // The login session starts TOLVO with --login (the entry launch at login writes).
    const bool loginStart = argc == 2 && std::strcmp(argv[1], "--login") == 0;
    if (argc > 1 && !loginStart) {
        QCoreApplication client(argc, argv);
        return tolvo::CommandLine::run(QCoreApplication::arguments(), QDBusConnection::sessionBus());
    }

    // A recording or the trace log reaching a file-size limit fails as on a full disk.
    tolvo::FileSizeLimit::failWritesInsteadOfEnding();
    choosePlatform();
    QApplication application(argc, argv);
    // Tray hosts show the application's name as the item's title.
    QApplication::setApplicationName(QStringLiteral("TOLVO"));
    QApplication::setApplicationDisplayName(QStringLiteral("TOLVO"));
    QApplication::setApplicationVersion(QStringLiteral(TOLVO_VERSION_STRING));
    QApplication::setDesktopFileName(QStringLiteral("com.tolvo.app"));

    // Before anything reaches the sound server: a second tap would take the streams from the first.
    const tolvo::SingleInstance instance(QDBusConnection::sessionBus());
    if (!instance.isFirst()) return loginStart ? 0 : tolvo::CommandLine::showRunningPanel(QDBusConnection::sessionBus());

    tolvo::QtMainLoop mainLoop;
    tolvo::graph::install(tolvo::PipeWireGraph::create());
    tolvo::TOLVOTheme::registerFonts();
    tolvo::TerminationSignals::install();

    int status = 0;
    {
        tolvo::TOLVOApp app(loginStart ? tolvo::TOLVOApp::Start::login : tolvo::TOLVOApp::Start::user);
        status = app.run();
    }
    // The audio path is already down. The coordinator's thread ends while the main loop is still
    // there to take its last posts; then leave the sound server before the statics go.
    tolvo::AudioLifecycleCoordinator::endSharedThread();
    tolvo::graph::install(nullptr);
    return status;
}
