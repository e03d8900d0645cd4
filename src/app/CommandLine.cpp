#include "app/CommandLine.h"

#include "app/ControlBus.h"
#include "app/ControlService.h"
#include "dsp/EQPresets.h"

#include <QCommandLineParser>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QThread>
#include <QVariantMap>

#include <cstdio>

namespace tolvo::CommandLine {

namespace {

constexpr int done = 0, notReached = 1, usageError = 2;
constexpr int callTimeoutMs = 5000;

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
               "  --status        print the status line, on or off, A/B, the gains and the output gain\n"
               "  --help          print this list\n"
               "  --version       print TOLVO's version\n"
               "Exit status: 0 done, 1 TOLVO is not running or refused, 2 an unknown option or preset.")
        .arg(ControlService::presetNames());
}

int usageFailure(const QString& message) {
    print(stderr, QStringLiteral("tolvo: ") + message);
    print(stderr, QStringLiteral("The options are --on, --off, --toggle, --bypass, --preset NAME (%1), "
                                 "--status, --help and --version.")
                      .arg(ControlService::presetNames()));
    return usageError;
}

QDBusMessage call(QDBusConnection& bus, const QString& interface, const QString& method,
                  const QVariantList& arguments = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(ControlBus::service),
                                                          QString::fromLatin1(ControlBus::path), interface, method);
    message.setArguments(arguments);
    message.setAutoStartService(false); // nothing starts TOLVO behind a script's back
    return bus.call(message, QDBus::Block, callTimeoutMs);
}

QDBusMessage callControl(QDBusConnection& bus, const QString& method, const QVariantList& arguments = {}) {
    return call(bus, QString::fromLatin1(ControlBus::interface), method, arguments);
}

bool isAbsent(const QDBusMessage& reply) {
    const QString error = reply.errorName();
    return error == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           error == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

// The exit status for a reply that is an error.
int failure(const QDBusMessage& reply) {
    if (isAbsent(reply)) {
        print(stderr, QStringLiteral("tolvo: TOLVO is not running"));
        return notReached;
    }
    print(stderr, QStringLiteral("tolvo: ") + reply.errorMessage());
    return reply.errorName() == QLatin1String(ControlBus::unknownPresetError) ? usageError : notReached;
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
    return done;
}

} // namespace

int run(const QStringList& arguments, QDBusConnection bus) {
    QCommandLineParser parser;
    const QCommandLineOption on(QStringLiteral("on")), off(QStringLiteral("off")), toggle(QStringLiteral("toggle")),
        bypass(QStringLiteral("bypass")), preset(QStringLiteral("preset"), {}, QStringLiteral("NAME")),
        status(QStringLiteral("status")), help(QStringList{QStringLiteral("h"), QStringLiteral("help")}),
        version(QStringLiteral("version"));
    parser.addOptions({on, off, toggle, bypass, preset, status, help, version});
    if (!parser.parse(arguments)) return usageFailure(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return usageFailure(QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));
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
        if (!found) return usageFailure(QStringLiteral("no preset named \"%1\"").arg(parser.value(preset)));
        presetName = QString::fromStdString(found->name);
    }

    if (!bus.isConnected()) {
        print(stderr, QStringLiteral("tolvo: TOLVO is not running (there is no session bus)"));
        return notReached;
    }
    if (parser.isSet(status)) return printStatus(bus);
    QDBusMessage reply;
    if (parser.isSet(preset))
        reply = callControl(bus, QStringLiteral("SetPreset"), {presetName});
    else if (parser.isSet(on))
        reply = callControl(bus, QStringLiteral("On"));
    else if (parser.isSet(off))
        reply = callControl(bus, QStringLiteral("Off"));
    else if (parser.isSet(toggle))
        reply = callControl(bus, QStringLiteral("Toggle"));
    else
        reply = callControl(bus, QStringLiteral("Bypass"));
    return reply.type() == QDBusMessage::ReplyMessage ? done : failure(reply);
}

int showRunningPanel(QDBusConnection bus) {
    if (!bus.isConnected()) {
        print(stdout, QStringLiteral("TOLVO is already running"));
        return done;
    }
    // The running TOLVO owns the name a moment before it puts up its object.
    for (int attempt = 0;; ++attempt) {
        const QDBusMessage reply = callControl(bus, QStringLiteral("ShowPanel"));
        if (reply.type() == QDBusMessage::ReplyMessage) {
            print(stdout, QStringLiteral("TOLVO is already running; its panel is open"));
            return done;
        }
        const bool notYetThere = reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownObject") ||
                                 reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod");
        if (!notYetThere || attempt >= 50) return failure(reply);
        QThread::msleep(100);
    }
}

} // namespace tolvo::CommandLine
