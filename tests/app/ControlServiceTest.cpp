#include "app/ControlBus.h"
#include "app/ControlService.h"

#include "control/EQSettings.h"
#include "dsp/EQPresets.h"
#include "ui/EQPanelView.h"

#include "AppShellFixture.h"
#include "PrivateMessageBus.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDeadlineTimer>

#include <limits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

using namespace tolvo;

namespace {

// Collects the PropertiesChanged signals of the control interface.
class ChangeRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<QVariantMap> changes;
public slots:
    void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&) {
        if (interface == QLatin1String(ControlBus::interface)) changes.push_back(changed);
    }
};

QList<double> gainsOf(const QVariant& value) { return qdbus_cast<QList<double>>(value); }

} // namespace

// The controller on a simulated machine, its interface on a private bus under TOLVO's name, and a
// client of that bus in the same process.
class ControlServiceTest : public test::AppShellFixture {
protected:
    void SetUp() override {
        AppShellFixture::SetUp();
        if (!test::PrivateMessageBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
        bus.emplace(scratch.path());
        QDBusConnection own = bus->connect(QStringLiteral("service"));
        ASSERT_TRUE(own.registerService(QString::fromLatin1(ControlBus::service)));
        service.emplace(EQController::shared(), [this] { ++panelsShown; });
        ASSERT_TRUE(service->exportOn(own));
        client = bus->connect(QStringLiteral("client"));
        ASSERT_TRUE(client.isConnected());
    }
    void TearDown() override {
        service.reset();
        bus.reset();
        AppShellFixture::TearDown();
    }

    // Runs the Qt events and the controller's main loop until `done` (a bound, not a timing check).
    bool pumpUntil(const std::function<bool()>& done) {
        const QDeadlineTimer deadline(10000);
        while (!done()) {
            if (deadline.hasExpired()) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            settle();
        }
        return true;
    }
    QDBusMessage call(const QString& interface, const QString& method, const QVariantList& arguments = {}) {
        QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(ControlBus::service),
                                                              QString::fromLatin1(ControlBus::path), interface, method);
        message.setArguments(arguments);
        QDBusPendingCall pending = client.asyncCall(message);
        EXPECT_TRUE(pumpUntil([&] { return pending.isFinished(); })) << method.toStdString() << " had no answer";
        settle();
        return pending.reply();
    }
    QDBusMessage control(const char* method, const QVariantList& arguments = {}) {
        return call(QString::fromLatin1(ControlBus::interface), QString::fromLatin1(method), arguments);
    }
    QVariant property(const char* name) {
        const QDBusMessage reply = call(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                                        {QString::fromLatin1(ControlBus::interface), QString::fromLatin1(name)});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant();
    }
    bool on() {
        const bool answered = control("On").type() == QDBusMessage::ReplyMessage;
        return answered && pumpUntil([] { return EQController::shared().isRunning(); });
    }

    std::optional<test::PrivateMessageBus> bus;
    std::optional<ControlService> service;
    QDBusConnection client{QStringLiteral("none")};
    int panelsShown = 0;
};

TEST_F(ControlServiceTest, TheMethodsDriveTheControllerAndThePropertiesShowIt) {
    EQController& controller = EQController::shared();
    EXPECT_EQ(property("Enabled"), false);
    EXPECT_EQ(property("Status").toString(), QStringLiteral("Off \u2014 audio untouched"));
    EXPECT_EQ(gainsOf(property("Gains")), QList<double>({0, 0, 0, 0, 0}));

    ASSERT_TRUE(on());
    EXPECT_EQ(property("Enabled"), true);
    EXPECT_EQ(control("SetPreset", {QStringLiteral("rOcK")}).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(gainsOf(property("Gains")), QList<double>({10, 0, -2, -6, 2}));
    EXPECT_EQ(property("OutputGain").toDouble(), -0.5);
    EXPECT_EQ(property("Status").toString(),
              EQPanelView::statusText(controller.status(), controller.diagnostics(), controller.config().bands));
    EXPECT_TRUE(property("Status").toString().endsWith(QStringLiteral("ROCK")));

    control("Bypass");
    EXPECT_TRUE(controller.isBypassed());
    EXPECT_EQ(property("Bypassed"), true);
    control("Bypass");
    EXPECT_FALSE(controller.isBypassed());

    control("Toggle");
    EXPECT_TRUE(pumpUntil([&] { return !controller.isRunning(); }));
    control("Toggle");
    EXPECT_TRUE(pumpUntil([&] { return controller.isRunning(); }));
    control("Off");
    EXPECT_TRUE(pumpUntil([&] { return !controller.isRunning(); }));
    EXPECT_EQ(property("Enabled"), false);

    EXPECT_EQ(control("ShowPanel").type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(panelsShown, 1);
}

// While it waits for the sound server the equalizer is on for the bus, as it is for the settings,
// the status says what is missing, and a toggle turns it off.
TEST_F(ControlServiceTest, WaitingForTheSoundServerIsOnWithTheStatusSayingWhatIsMissing) {
    EQController& controller = EQController::shared();
    system->fail(VirtualAudioSystem::Operation::defaultSink, EHOSTDOWN);
    EXPECT_EQ(control("On").type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(pumpUntil([&] { return controller.isWaitingForSoundServer(); }));
    EXPECT_EQ(property("Enabled"), true);
    EXPECT_EQ(property("Status").toString(),
              QStringLiteral("TOLVO needs PipeWire \u2014 no sound server runs in this session"));
    control("Toggle");
    EXPECT_TRUE(pumpUntil([&] { return !controller.isWaitingForSoundServer(); }));
    EXPECT_EQ(property("Enabled"), false);
}

TEST_F(ControlServiceTest, AnUnknownPresetAndABypassWhileOffAreRefusedAndChangeNothing) {
    const EQConfig before = EQController::shared().config();
    const QDBusMessage unknown = control("SetPreset", {QStringLiteral("Jazz")});
    EXPECT_EQ(unknown.errorName(), QLatin1String(ControlBus::unknownPresetError));
    EXPECT_TRUE(unknown.errorMessage().contains(QStringLiteral("AirPods, Vocal, Electro, Rock")))
        << unknown.errorMessage().toStdString();
    EXPECT_EQ(EQController::shared().config().gains(), before.gains());

    const QDBusMessage bypass = control("Bypass");
    EXPECT_EQ(bypass.errorName(), QLatin1String(ControlBus::notOnError));
    EXPECT_FALSE(EQController::shared().isBypassed());
}

// A switch is answered once carried out: a start that failed says why, and a toggle from there
// (off, as the panel shows it) switches on.
TEST_F(ControlServiceTest, AStartThatFailedIsAnsweredWithItsReasonAndAToggleThenSwitchesOn) {
    system->fail(VirtualAudioSystem::Operation::createCaptureSink, EIO);
    const QDBusMessage refused = control("On");
    EXPECT_EQ(refused.errorName(), QLatin1String(ControlBus::startFailedError));
    EXPECT_EQ(refused.errorMessage(), QStringLiteral("couldn't switch on: ") + property("Status").toString());
    EXPECT_EQ(refused.errorMessage(),
              QStringLiteral("couldn't switch on: Couldn't take over the other apps' sound: the sound server failed "
                             "(Input/output error)"));

    system->clearFailures();
    EXPECT_EQ(control("Toggle").type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(EQController::shared().isRunning());
    EXPECT_EQ(control("Toggle").type(), QDBusMessage::ReplyMessage);
    EXPECT_FALSE(EQController::shared().isRunning());
}

TEST_F(ControlServiceTest, TheGainsAreSetAsTheSlidersAllowThemAndAnythingElseIsRefusedWithItsReason) {
    const auto gainList = [](QList<double> gains) { return QVariant::fromValue(gains); };
    EXPECT_EQ(control("SetGains", {gainList({6, -3, 0, 4, -8})}).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(control("SetOutputGain", {-2.0}).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(gainsOf(property("Gains")), QList<double>({6, -3, 0, 4, -8}));
    EXPECT_EQ(property("OutputGain").toDouble(), -2);
    EXPECT_EQ(EQSettings::loadConfig().gains(), (std::vector<double>{6, -3, 0, 4, -8})); // stored as a slider's
    EXPECT_EQ(EQSettings::loadConfig().outputGain, -2);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* method;
        QVariant argument;
        const char* reason;
    } refusals[] = {
        {"SetGains", gainList({}), "give 5 band gains (Bass, Low-Mid, Mid, High-Mid, Treble), not 0"},
        {"SetGains", gainList({1, 2, 3, 4, 5, 6}), "give 5 band gains"},
        {"SetGains", gainList({0, 0, 24.5, 0, 0}), "the Mid gain 24.5 dB is out of range"},
        {"SetGains", gainList({0, 0, 0, 0, 0.5}), "the Treble gain 0.5 dB falls between steps"},
        {"SetGains", gainList({0, nan, 0, 0, 0}), "the Low-Mid gain is not a number"},
        {"SetOutputGain", -6.5, "the output gain -6.5 dB is out of range"},
        {"SetOutputGain", 1.25, "the output gain 1.25 dB falls between steps"},
        {"SetOutputGain", nan, "the output gain is not a number"},
    };
    for (const auto& refusal : refusals) {
        const QDBusMessage reply = control(refusal.method, {refusal.argument});
        EXPECT_EQ(reply.errorName(), QLatin1String(ControlBus::invalidGainError)) << refusal.reason;
        EXPECT_TRUE(reply.errorMessage().startsWith(QLatin1String(refusal.reason))) << reply.errorMessage().toStdString();
    }
    EXPECT_EQ(gainsOf(property("Gains")), QList<double>({6, -3, 0, 4, -8}));
    EXPECT_EQ(property("OutputGain").toDouble(), -2);
}

TEST_F(ControlServiceTest, EachChangeIsAnnouncedWithOnlyWhatChanged) {
    ChangeRecorder recorder;
    ASSERT_TRUE(client.connect(QString::fromLatin1(ControlBus::service), QString::fromLatin1(ControlBus::path),
                               QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
                               &recorder, SLOT(propertiesChanged(QString, QVariantMap, QStringList))));
    // The signals of a change are on the bus before the answer to a call made after it.
    const auto roundTrip = [&] { property("Enabled"); };

    control("SetPreset", {QStringLiteral("Rock")});
    roundTrip();
    ASSERT_EQ(recorder.changes.size(), 1u);
    const QVariantMap preset = recorder.changes[0];
    EXPECT_EQ(preset.keys(), QStringList({QStringLiteral("Gains"), QStringLiteral("OutputGain"), QStringLiteral("Status")}));
    EXPECT_EQ(gainsOf(preset.value(QStringLiteral("Gains"))), QList<double>({10, 0, -2, -6, 2}));
    EXPECT_EQ(preset.value(QStringLiteral("Status")).toString(), QStringLiteral("Off \u2014 audio untouched \u00B7 ROCK"));

    control("SetPreset", {QStringLiteral("Rock")}); // assigned again, but nothing differs
    roundTrip();
    EXPECT_EQ(recorder.changes.size(), 1u);

    ASSERT_TRUE(on());
    roundTrip();
    QVariantMap seen;
    for (std::size_t i = 1; i < recorder.changes.size(); ++i) {
        EXPECT_FALSE(recorder.changes[i].isEmpty());
        EXPECT_FALSE(recorder.changes[i].contains(QStringLiteral("Gains")));
        seen.insert(recorder.changes[i]);
    }
    EXPECT_EQ(seen.value(QStringLiteral("Enabled")), true);
    EXPECT_EQ(seen.value(QStringLiteral("Status")), property("Status"));
}

#include "ControlServiceTest.moc"

TEST_F(ControlServiceTest, SetExcludedChangesTheListWhichIsAnnouncedAndRefusesANameThatIsNone) {
    ChangeRecorder recorder;
    ASSERT_TRUE(client.connect(QString::fromLatin1(ControlBus::service), QString::fromLatin1(ControlBus::path),
                               QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
                               &recorder, SLOT(propertiesChanged(QString, QVariantMap, QStringList))));
    EXPECT_EQ(property("ExcludedApps").toStringList(), QStringList());

    EXPECT_EQ(control("SetExcluded", {QStringLiteral("mpv"), true}).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(control("SetExcluded", {QStringLiteral("zoom"), true}).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(control("SetExcluded", {QStringLiteral("mpv"), true}).type(), QDBusMessage::ReplyMessage); // no change
    EXPECT_EQ(control("SetExcluded", {QStringLiteral("obs"), false}).type(), QDBusMessage::ReplyMessage); // none
    EXPECT_EQ(property("ExcludedApps").toStringList(), QStringList({QStringLiteral("mpv"), QStringLiteral("zoom")}));
    ASSERT_EQ(recorder.changes.size(), 2u);
    EXPECT_EQ(recorder.changes[1].keys(), QStringList({QStringLiteral("ExcludedApps")}));
    EXPECT_EQ(qdbus_cast<QStringList>(recorder.changes[1].value(QStringLiteral("ExcludedApps"))),
              QStringList({QStringLiteral("mpv"), QStringLiteral("zoom")}));

    EXPECT_EQ(control("SetExcluded", {QStringLiteral("mpv"), false}).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(EQController::shared().excludedApps(), std::vector<std::string>{"zoom"});
    for (const QString& bad : {QString(), QStringLiteral("  "), QStringLiteral("a\nb"), QString(256, u'x')}) {
        const QDBusMessage refused = control("SetExcluded", {bad, true});
        EXPECT_EQ(refused.errorName(), QLatin1String(ControlBus::badApplicationError)) << bad.toStdString();
    }
    EXPECT_EQ(EQController::shared().excludedApps(), std::vector<std::string>{"zoom"});
}

TEST_F(ControlServiceTest, ACorrectionIsImportedSwitchedAndExportedOverTheBus) {
    ChangeRecorder recorder;
    ASSERT_TRUE(client.connect(QString::fromLatin1(ControlBus::service), QString::fromLatin1(ControlBus::path),
                               QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
                               &recorder, SLOT(propertiesChanged(QString, QVariantMap, QStringList))));
    EXPECT_EQ(property("Correction").toString(), QString());
    EXPECT_EQ(property("CorrectionSummary").toString(), "none");
    EXPECT_EQ(control("SetCorrectionEnabled", {true}).errorName(), QLatin1String(ControlBus::noCorrectionError));

    const std::filesystem::path file = scratch.path() / "AKG K701 ParametricEQ.txt";
    std::ofstream(file) << "Preamp: -5.8 dB\nDevice: all\nFilter 1: ON PK Fc 137 Hz Gain -4.3 dB Q 0.21\n";
    const QDBusMessage imported = control("ImportCorrection", {QString::fromStdString(file.string())});
    ASSERT_EQ(imported.type(), QDBusMessage::ReplyMessage) << imported.errorMessage().toStdString();
    EXPECT_EQ(imported.arguments().value(0).toString(), "AKG K701: 1 filter, preamp -5.8 dB; ignored: Device");
    EXPECT_EQ(property("Correction").toString(), "AKG K701");
    EXPECT_EQ(property("CorrectionEnabled"), true);
    EXPECT_EQ(property("CorrectionSummary").toString(), "AKG K701 (1 filter, preamp -5.8 dB)");
    ASSERT_FALSE(recorder.changes.empty());
    EXPECT_EQ(recorder.changes.back().value(QStringLiteral("Correction")).toString(), "AKG K701");

    EXPECT_EQ(control("SetCorrectionEnabled", {false}).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(property("CorrectionEnabled"), false);
    EXPECT_EQ(property("CorrectionSummary").toString(), "AKG K701 (off)");
    EXPECT_EQ(recorder.changes.back().value(QStringLiteral("CorrectionEnabled")), false);

    // Refused: the reason, naming the line, and nothing changes; a relative path is refused too.
    std::ofstream(scratch.path() / "Graphic.txt") << "GraphicEQ: 20 -1";
    const QDBusMessage refused = control("ImportCorrection", {QString::fromStdString((scratch.path() / "Graphic.txt").string())});
    EXPECT_EQ(refused.errorName(), QLatin1String(ControlBus::badProfileError));
    EXPECT_TRUE(refused.errorMessage().startsWith("line 1")) << refused.errorMessage().toStdString();
    EXPECT_EQ(control("ImportCorrection", {QStringLiteral("Graphic.txt")}).errorName(), QLatin1String(ControlBus::badProfileError));
    EXPECT_EQ(property("Correction").toString(), "AKG K701");

    const std::filesystem::path chain = scratch.path() / "chain.txt";
    EXPECT_EQ(control("ExportChain", {QString::fromStdString(chain.string())}).type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(std::filesystem::is_regular_file(chain));
    EXPECT_EQ(control("ExportChain", {QString::fromStdString((scratch.path() / "none" / "chain.txt").string())}).errorName(),
              QLatin1String(ControlBus::failedError));
}
