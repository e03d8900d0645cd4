#include "ui/PrivacySettings.h"

#include "diagnostics/EQLog.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

namespace tolvo::PrivacySettings {

namespace {
struct SettingsPage {
    const char* program;
    const char* page;
};
// GNOME's "Apps" panel and Plasma's Flatpak permissions page both list what each sandboxed
// application may reach, sound server included.
constexpr SettingsPage pages[] = {
    {"gnome-control-center", "applications"},
    {"systemsettings", "kcm_flatpak"},
};
} // namespace

bool open() {
    for (const auto& page : pages) {
        const QString program = QStandardPaths::findExecutable(QString::fromLatin1(page.program));
        if (program.isEmpty()) continue;
        if (QProcess::startDetached(program, {QString::fromLatin1(page.page)})) return true;
    }
    EQLog::trace("no desktop settings program found for application permissions");
    return false;
}

} // namespace tolvo::PrivacySettings
