#include "app/CommandLine.h"

#include "app/ControlBus.h"
#include "app/ControlService.h"
#include "control/ExcludedApps.h"
#include "app/SingleInstance.h"
#include "control/GainLimits.h"
#include "dsp/EQConfig.h"
#include "dsp/EQPresets.h"

#include <QCommandLineParser>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QFileInfo>
#include <QThread>
#include <QVariantMap>

#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

namespace tolvo::CommandLine {

namespace {

constexpr int done = 0, notReached = 1, usageError = 2;
constexpr int callTimeoutMs = 5000;
// A switch is answered once carried out: a start may wait for the sound server's objects, and for
// a stop or start queued before it.
constexpr int switchTimeoutMs = 25000;

void print(std::FILE* stream, const QString& text) { std::fputs((text + u'\n').toLocal8Bit().constData(), stream); }

QString usage() {
    return QStringLiteral(
               "Usage: tolvo [OPTION]\n"
               "With no option, starts TOLVO, or opens the panel of the one already running.\n"
               "With one, asks the running TOLVO to:\n"
               "  --on            switch the equalizer on\n"
               "  --off           switch it off\n"
               "  --toggle        switch it on when it is off, off when it is on\n"
               "  --bypass        switch A/B, to compare with the sound unequalized (while on)\n"
               "  --preset NAME   apply a preset: %1\n"
               "  --gains LIST    set the band gains, Bass to Treble, in dB: for example 6,-3,0,4,-8\n"
               "                  (each from -24 to +24 in whole decibels)\n"
               "  --output DB     set the output gain in dB, from -6 to +6 in steps of 0.5\n"
               "  --exclude NAME  leave the application NAME alone: its sound plays on its device unequalized\n"
               "  --include NAME  equalize the application NAME again\n"
               "  --import FILE   import a headphone correction (a ParametricEQ.txt) and switch it on\n"
               "  --correction on|off  switch the correction on or off\n"
               "  --export FILE   write the whole chain as parametric EQ text for other equalizers\n"
               "  --status        print the status line, on or off, A/B, the gains, the output gain, the\n"
               "                  applications left alone and the correction\n"
               "  --help          print this list\n"
               "  --login         start TOLVO as the login session does: no window when there is no tray\n"
               "  --version       print TOLVO's version\n"
               "An application's NAME is its program's file name (application.process.binary of its sound\n"
               "streams), else the name it gives them (application.name).\n"
               "Exit status: 0 done, 1 TOLVO is not running or refused, 2 an unknown option or preset,\n"
               "a gain the sliders do not allow, a NAME that cannot be an application's, or a correction\n"
               "that can't be imported.")
        .arg(ControlService::presetNames());
}

int usageFailure(const QString& message) {
    print(stderr, QStringLiteral("tolvo: ") + message);
    print(stderr, QStringLiteral("The options are --on, --off, --toggle, --bypass, --preset NAME (%1), "
                                 "--gains LIST, --output DB, --exclude NAME, --include NAME, --import FILE, "
                                 "--correction on|off, --export FILE, --status, --help and --version.")
                      .arg(ControlService::presetNames()));
    return usageError;
}

int valueFailure(const QString& message) {
    print(stderr, QStringLiteral("tolvo: ") + message);
    return usageError;
}

// "6,-3,0,4,-8" as the band gains; why not, when they cannot be.
std::optional<QString> readGains(const QString& list, QList<double>& gains) {
    const QStringList items = list.split(u',');
    const std::vector<EQBand>& bands = EQConfig::defaultConfig().bands;
    std::vector<double> values(static_cast<std::size_t>(items.size()), 0.0);
    // A wrong count is said as such, whatever the items hold.
    if (values.size() == bands.size()) {
        for (std::size_t index = 0; index < values.size(); ++index) {
            const QString& item = items[static_cast<qsizetype>(index)];
            bool ok = false;
            values[index] = item.trimmed().toDouble(&ok);
            if (!ok || std::isnan(values[index]))
                return QStringLiteral("the %1 gain %2 is not a number")
                    .arg(QString::fromStdString(bands[index].label), ControlService::quoted(item));
        }
    }
    if (const auto problem = GainLimits::bandGainsProblem(values)) return QString::fromStdString(*problem);
    gains = QList<double>(values.begin(), values.end());
    return std::nullopt;
}

std::optional<QString> readOutputGain(const QString& text, double& gain) {
    bool ok = false;
    gain = text.trimmed().toDouble(&ok);
    if (!ok || std::isnan(gain)) return QStringLiteral("the output gain %1 is not a number").arg(ControlService::quoted(text));
    if (const auto problem = GainLimits::outputGainProblem(gain)) return QString::fromStdString(*problem);
    return std::nullopt;
}

QDBusMessage call(QDBusConnection& bus, const QString& interface, const QString& method,
                  const QVariantList& arguments = {}, int timeoutMs = callTimeoutMs) {
    QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(ControlBus::service),
                                                          QString::fromLatin1(ControlBus::path), interface, method);
    message.setArguments(arguments);
    message.setAutoStartService(false); // nothing starts TOLVO behind a script's back
    return bus.call(message, QDBus::Block, timeoutMs);
}

QDBusMessage callControl(QDBusConnection& bus, const QString& method, const QVariantList& arguments = {},
                         int timeoutMs = callTimeoutMs) {
    return call(bus, QString::fromLatin1(ControlBus::interface), method, arguments, timeoutMs);
}

bool isAbsent(const QDBusMessage& reply) {
    const QString error = reply.errorName();
    return error == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           error == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

// The exit status for a reply that is an error.
int failure(const QDBusMessage& reply) {
    if (isAbsent(reply)) {
        // Its lock says whether one runs that was started without this bus.
        print(stderr, SingleInstance::isHeldElsewhere()
                          ? QStringLiteral("tolvo: TOLVO is running but cannot be reached: it was started without "
                                           "the session bus")
                          : QStringLiteral("tolvo: TOLVO is not running"));
        return notReached;
    }
    print(stderr, QStringLiteral("tolvo: ") + reply.errorMessage());
    const QString error = reply.errorName();
    return error == QLatin1String(ControlBus::unknownPresetError) || error == QLatin1String(ControlBus::invalidGainError) ||
                   error == QLatin1String(ControlBus::badProfileError) ||
                   error == QLatin1String(ControlBus::badApplicationError)
               ? usageError
               : notReached;
}

QString decibels(double value) { return QString::asprintf("%+.1f", value); }

int printStatus(QDBusConnection& bus) {
    const QDBusMessage reply = call(bus, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"),
                                    {QString::fromLatin1(ControlBus::interface)});
    if (reply.type() != QDBusMessage::ReplyMessage) return failure(reply);
    const QVariantMap properties = qdbus_cast<QVariantMap>(reply.arguments().value(0));
    QStringList gains;
    for (const double gain : qdbus_cast<QList<double>>(properties.value(QStringLiteral("Gains"))))
        gains << decibels(gain);
    const auto yesNo = [&](const char* name) {
        return properties.value(QLatin1String(name)).toBool() ? QStringLiteral("yes") : QStringLiteral("no");
    };
    print(stdout, QStringLiteral("status: ") + properties.value(QStringLiteral("Status")).toString());
    print(stdout, QStringLiteral("on: ") + yesNo("Enabled"));
    print(stdout, QStringLiteral("bypassed: ") + yesNo("Bypassed"));
    print(stdout, QStringLiteral("gains (dB): ") + gains.join(u' '));
    print(stdout, QStringLiteral("output gain (dB): ") +
                      decibels(properties.value(QStringLiteral("OutputGain")).toDouble()));
    const QStringList excluded = qdbus_cast<QStringList>(properties.value(QStringLiteral("ExcludedApps")));
    print(stdout, QStringLiteral("excluded apps: ") +
                      (excluded.isEmpty() ? QStringLiteral("none") : excluded.join(QStringLiteral(", "))));
    print(stdout, QStringLiteral("correction: ") + properties.value(QStringLiteral("CorrectionSummary")).toString());
    return done;
}

} // namespace

int run(const QStringList& arguments, QDBusConnection bus) {
    QCommandLineParser parser;
    const QCommandLineOption on(QStringLiteral("on")), off(QStringLiteral("off")), toggle(QStringLiteral("toggle")),
        bypass(QStringLiteral("bypass")), preset(QStringLiteral("preset"), {}, QStringLiteral("NAME")),
        gains(QStringLiteral("gains"), {}, QStringLiteral("LIST")),
        output(QStringLiteral("output"), {}, QStringLiteral("DB")), status(QStringLiteral("status")),
        help(QStringList{QStringLiteral("h"), QStringLiteral("help")}),
        exclude(QStringLiteral("exclude"), {}, QStringLiteral("NAME")),
        include(QStringLiteral("include"), {}, QStringLiteral("NAME")),
        import(QStringLiteral("import"), {}, QStringLiteral("FILE")),
        correction(QStringLiteral("correction"), {}, QStringLiteral("on|off")),
        exportTo(QStringLiteral("export"), {}, QStringLiteral("FILE")), version(QStringLiteral("version"));
    parser.addOptions({on, off, toggle, bypass, preset, gains, output, status, help, exclude, include, import, correction,
                       exportTo, version});
    if (!parser.parse(arguments)) {
        // Qt's own text would echo an unknown option whole.
        const QStringList unknown = parser.unknownOptionNames();
        return usageFailure(unknown.isEmpty() ? parser.errorText()
                                              : QStringLiteral("unknown option %1").arg(ControlService::quoted(unknown.first())));
    }
    if (!parser.positionalArguments().isEmpty())
        return usageFailure(
            QStringLiteral("unexpected argument %1").arg(ControlService::quoted(parser.positionalArguments().first())));
    if (parser.optionNames().size() != 1) return usageFailure(QStringLiteral("give one option at a time"));
    if (parser.isSet(help)) {
        print(stdout, usage());
        return done;
    }
    if (parser.isSet(version)) {
        print(stdout, QStringLiteral("tolvo " TOLVO_VERSION_STRING));
        return done;
    }
    QString presetName;
    if (parser.isSet(preset)) {
        const auto found = EQPresets::named(parser.value(preset).toStdString());
        if (!found) return usageFailure(QStringLiteral("no preset named %1").arg(ControlService::quoted(parser.value(preset))));
        presetName = QString::fromStdString(found->name);
    }
    QList<double> gainValues;
    if (parser.isSet(gains)) {
        if (const auto problem = readGains(parser.value(gains), gainValues)) return valueFailure(*problem);
    }
    double outputValue = 0;
    if (parser.isSet(output)) {
        if (const auto problem = readOutputGain(parser.value(output), outputValue)) return valueFailure(*problem);
    }

    QString application;
    for (const QCommandLineOption* option : {&exclude, &include}) {
        if (!parser.isSet(*option)) continue;
        const auto name = ExcludedApps::normalized(parser.value(*option));
        if (!name)
            return valueFailure(
                QStringLiteral("%1 is not an application name").arg(ControlService::quoted(parser.value(*option))));
        application = QString::fromStdString(*name);
    }
    const QString correctionState = parser.value(correction);
    if (parser.isSet(correction) && correctionState != QLatin1String("on") && correctionState != QLatin1String("off"))
        return usageFailure(QStringLiteral("--correction takes on or off, not %1").arg(ControlService::quoted(correctionState)));
    // The running TOLVO has a working folder of its own.
    const auto absolute = [](const QString& path) { return QFileInfo(path).absoluteFilePath(); };

    if (!bus.isConnected()) {
        print(stderr, SingleInstance::isHeldElsewhere()
                          ? QStringLiteral("tolvo: TOLVO is running but cannot be reached: there is no session bus")
                          : QStringLiteral("tolvo: TOLVO is not running (there is no session bus)"));
        return notReached;
    }
    if (parser.isSet(status)) return printStatus(bus);
    QDBusMessage reply;
    if (parser.isSet(import)) {
        reply = callControl(bus, QStringLiteral("ImportCorrection"), {absolute(parser.value(import))});
        if (reply.type() == QDBusMessage::ReplyMessage) print(stdout, reply.arguments().value(0).toString());
    } else if (parser.isSet(correction))
        reply = callControl(bus, QStringLiteral("SetCorrectionEnabled"), {correctionState == QLatin1String("on")});
    else if (parser.isSet(exportTo))
        reply = callControl(bus, QStringLiteral("ExportChain"), {absolute(parser.value(exportTo))});
    else if (parser.isSet(preset))
        reply = callControl(bus, QStringLiteral("SetPreset"), {presetName});
    else if (parser.isSet(gains))
        reply = callControl(bus, QStringLiteral("SetGains"), {QVariant::fromValue(gainValues)});
    else if (parser.isSet(output))
        reply = callControl(bus, QStringLiteral("SetOutputGain"), {outputValue});
    else if (parser.isSet(exclude) || parser.isSet(include))
        reply = callControl(bus, QStringLiteral("SetExcluded"), {application, parser.isSet(exclude)});
    else if (parser.isSet(on))
        reply = callControl(bus, QStringLiteral("On"), {}, switchTimeoutMs);
    else if (parser.isSet(off))
        reply = callControl(bus, QStringLiteral("Off"), {}, switchTimeoutMs);
    else if (parser.isSet(toggle))
        reply = callControl(bus, QStringLiteral("Toggle"), {}, switchTimeoutMs);
    else
        reply = callControl(bus, QStringLiteral("Bypass"));
    return reply.type() == QDBusMessage::ReplyMessage ? done : failure(reply);
}

int showRunningPanel(QDBusConnection bus) {
    if (!bus.isConnected()) {
        print(stdout, QStringLiteral("TOLVO is already running"));
        return done;
    }
    // The running TOLVO takes its lock a moment before it owns the name, and owns the name a moment
    // before it puts up its object.
    constexpr int nameAttempts = 10;
    for (int attempt = 0;; ++attempt) {
        const QDBusMessage reply = callControl(bus, QStringLiteral("ShowPanel"));
        if (reply.type() == QDBusMessage::ReplyMessage) {
            print(stdout, QStringLiteral("TOLVO is already running; its panel is open"));
            return done;
        }
        // The lock keeps out a second one, but the one that runs was started without this bus.
        if (isAbsent(reply) && attempt >= nameAttempts) {
            print(stdout, QStringLiteral("TOLVO is already running, started without the session bus: its panel "
                                         "cannot be opened from here"));
            return done;
        }
        const bool notYetThere = isAbsent(reply) ||
                                 reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownObject") ||
                                 reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod");
        if (!notYetThere || attempt >= 50) return failure(reply);
        QThread::msleep(100);
    }
}

} // namespace tolvo::CommandLine
