#pragma once

#include "audio/graph/AudioGraph.h"
#include "VirtualAudioSystem.h"
#include "control/EQController.h"
#include "control/EQSettings.h"
#include "control/SettingsStore.h"
#include "runtime/DeterministicMainLoop.h"

#include "ScratchDirectory.h"
#include "UiTest.h"

#include <memory>
#include <optional>

namespace tolvo::test {

// A simulated machine with speakers, a fresh shared controller whose coordinator steps run on the
// deterministic main loop, and the settings in a scratch folder.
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
        EQController::replaceSharedForTesting(std::nullopt);
        settle();
        graph::install(nullptr);
        unsetenv("TOLVO_AUTOSTART");
        SettingsStore::flush(); // before the folder goes
    }

    // A controller built anew from the settings stored so far, as at a launch.
    static EQController& freshController() {
        EQController::replaceSharedForTesting(EQController::Dependencies{
            [](std::function<void()> step) { MainLoop::current().post(std::move(step)); }, {},
            [](std::chrono::nanoseconds) {}, [](std::uint64_t, std::function<void()> faded) { faded(); }});
        return EQController::shared();
    }
    void settle() {
        do system->drainListenerQueues();
        while (loop.runPending() > 0);
    }
    static bool storedEnabled() { return SettingsStore::boolValue(EQSettings::Key::eqEnabled); }

    ScratchDirectory scratch{"ui-shell"};
    DeterministicMainLoop loop;
    std::shared_ptr<VirtualAudioSystem> system = std::make_shared<VirtualAudioSystem>();
};

} // namespace tolvo::test
