// The longest stall of the main thread while the equalizer is turned on and off on a private sound
// server, another process playing a tone throughout: a 1 ms heartbeat timer on the Qt event loop,
// whose largest gap between two ticks is the stall. The reference is the same heartbeat's largest
// gap over an idle stretch of the same run.
//
//   tolvo-main-thread-stall-bench [on/off cycles, default 20]

#include "audio/pipewire/PipeWireGraph.h"
#include "control/AudioLifecycleCoordinator.h"
#include "control/EQController.h"
#include "control/QtMainLoop.h"

#include "ChildProcess.h"
#include "PrivateSoundServer.h"

#include <QCoreApplication>
#include <QTimer>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <variant>

using namespace tolvo;
using namespace tolvo::test;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// The heartbeat: each tick's gap since the previous one counts towards the phase it ends in.
class Heartbeat {
public:
    enum Phase { idle, turningOn, turningOff, other, phaseCount };

    Heartbeat() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const Steady::time_point now = Steady::now();
            largest_[phase_] = std::max(largest_[phase_], now - last_);
            last_ = now;
        });
        last_ = Steady::now();
        timer_.start();
    }

    void enter(Phase phase) { phase_ = phase; }
    double largestMs(Phase phase) const { return std::chrono::duration<double, std::milli>(largest_[phase]).count(); }

private:
    QTimer timer_;
    Phase phase_ = other;
    Steady::time_point last_;
    Steady::duration largest_[phaseCount]{};
};

void pumpUntil(const std::function<bool()>& done) {
    const Steady::time_point deadline = Steady::now() + 20s;
    while (!done() && Steady::now() < deadline) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void pumpFor(Steady::duration duration) {
    const Steady::time_point end = Steady::now() + duration;
    pumpUntil([&] { return Steady::now() >= end; });
}

} // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    QCoreApplication app(argc, argv);
    PrivateSoundServer server;
    const std::filesystem::path scratch = server.directory() / "bench";
    std::filesystem::create_directories(scratch / "tmp");
    setenv("TMPDIR", (scratch / "tmp").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
    const std::string tone = (scratch / "tone.wav").string();
    ChildProcess::run({"sox", "-q", "-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth", "600", "sine", "1000",
                       "gain", "-12"});
    ChildProcess player({"pw-play", tone});

    {
        QtMainLoop loop;
        graph::install(std::make_shared<PipeWireGraph>());
        EQController::replaceSharedForTesting(EQController::Dependencies{});
        EQController& controller = EQController::shared();
        Heartbeat heartbeat;
        pumpFor(1s);

        heartbeat.enter(Heartbeat::idle);
        pumpFor(2s);
        for (int cycle = 0; cycle < cycles; ++cycle) {
            heartbeat.enter(Heartbeat::turningOn);
            controller.setRunning(true);
            pumpUntil([&] { return controller.isRunning(); });
            heartbeat.enter(Heartbeat::other);
            pumpFor(300ms);
            heartbeat.enter(Heartbeat::turningOff);
            controller.setRunning(false);
            pumpUntil([&] { return std::holds_alternative<EQStatus::Off>(controller.status()); });
            heartbeat.enter(Heartbeat::other);
            pumpFor(200ms);
        }

        const double idleMs = heartbeat.largestMs(Heartbeat::idle);
        const double onMs = heartbeat.largestMs(Heartbeat::turningOn);
        const double offMs = heartbeat.largestMs(Heartbeat::turningOff);
        std::printf("largest main-thread gap of a 1 ms heartbeat over %d on/off cycles\n", cycles);
        std::printf("%-12s %10s %10s\n", "phase", "ms", "x idle");
        std::printf("%-12s %10.2f %10.2f\n", "idle", idleMs, 1.0);
        std::printf("%-12s %10.2f %10.2f\n", "turning on", onMs, idleMs > 0 ? onMs / idleMs : 0.0);
        std::printf("%-12s %10.2f %10.2f\n", "turning off", offMs, idleMs > 0 ? offMs / idleMs : 0.0);

        EQController::replaceSharedForTesting(std::nullopt);
        AudioLifecycleCoordinator::endSharedThread(); // while the main loop still takes its posts
        graph::install(nullptr);
    }
    return 0;
}
