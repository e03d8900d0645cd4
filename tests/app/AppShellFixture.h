#pragma once

#include "audio/graph/AudioGraph.h"
#include "control/EQSettings.h"
#include "control/SettingsStore.h"
#include "control/SleepWakeMonitor.h"

#include "DeterministicMainLoop.h"
#include "Equalizer.h"
#include "ScratchDirectory.h"
#include "UiTest.h"
#include "VirtualAudioSystem.h"

#include <memory>
#include <optional>

namespace tolvo::test {

// A simulated machine with speakers, a fresh model and path controller whose coordinator steps run
// on the deterministic main loop, the machine's sleep and wake, and the settings in a scratch folder.
class AppShellFixture : public UiTest {
protected:
    void SetUp() override {
        scratch.exportAs("XDG_CONFIG_HOME", "config");
        scratch.exportAs("TMPDIR");
        unsetenv("TOLVO_AUTOSTART");
        graph::install(system);
        system->setDefaultOutputDevice(system->addOutputDevice("speakers", "Speakers", 48000));
        freshController();
    }
    void TearDown() override {
        equalizer.reset();
        settle();
        graph::install(nullptr);
        unsetenv("TOLVO_AUTOSTART");
        SettingsStore::flush(); // before the folder goes
    }

    // A model and a path controller built anew from the settings stored so far, as at a launch;
    // the ones made before go first.
    Equalizer& freshController() {
        return freshController({[](std::function<void()> step) { MainLoop::current().post(std::move(step)); }, {},
                                [](std::chrono::nanoseconds) {},
                                [](std::uint64_t, std::function<void()> faded) { faded(); }});
    }
    Equalizer& freshController(AudioPathController::Dependencies dependencies) {
        equalizer.reset();
        equalizer = std::make_unique<Equalizer>(std::move(dependencies));
        return *equalizer;
    }
    // The one made last.
    Equalizer& controller() { return *equalizer; }
    void settle() {
        do system->drainListenerQueues();
        while (loop.runPending() > 0);
    }
    static bool storedEnabled() { return SettingsStore::boolValue(EQSettings::Key::eqEnabled); }

    ScratchDirectory scratch{"ui-shell"};
    DeterministicMainLoop loop;
    SleepWakeMonitor sleepWake{QDBusConnection::systemBus()};
    std::unique_ptr<Equalizer> equalizer;
    std::shared_ptr<VirtualAudioSystem> system = std::make_shared<VirtualAudioSystem>();
};

} // namespace tolvo::test
