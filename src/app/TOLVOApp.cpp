#include "app/TOLVOApp.h"

#include "app/ControlService.h"
#include "diagnostics/EQLog.h"
#include "ui/AccessibleFactory.h"
#include "ui/TrayShell.h"

#include <QApplication>
#include <QDBusConnection>
#include <QTimer>

namespace tolvo {

TOLVOApp::TOLVOApp(Start start)
    : start_(start), sleepWake_(QDBusConnection::systemBus()), path_(model_), appDelegate_(path_, sleepWake_) {}

TOLVOApp::~TOLVOApp() = default;

int TOLVOApp::run() {
    // The panel is the only window, and closing it must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);
    // Before any window exists: Qt keeps the first interface it made for an object.
    AccessibleFactory::install();
    scene_ = std::make_unique<TrayShell>(model_, path_);
    control_ = std::make_unique<ControlService>(model_, path_, [this] {
        EQLog::trace("panel requested over the session bus");
        scene_->openPanel();
    });
    control_->exportOn(QDBusConnection::sessionBus());
    // Without an icon nothing would show that TOLVO started (nor how to reach it): the panel.
    if (start_ == Start::user && !scene_->trayShown() && QGuiApplication::platformName() != QLatin1String("offscreen"))
        QTimer::singleShot(500, scene_.get(), [this] { scene_->openPanel(); });
    QTimer::singleShot(0, &appDelegate_, &AppDelegate::applicationDidFinishLaunching);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &appDelegate_, &AppDelegate::applicationWillTerminate);
    return QApplication::exec();
}

} // namespace tolvo
