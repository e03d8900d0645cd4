// The single-device path on a private sound server at a small quantum, with continuous capture on
// (an event copied out and written every 60 s, as in the app), during a long playback: late IO
// callbacks as our own timing counts them, and the graph's xruns as the server's profiler counts
// them, beside the same figures for the same playback without TOLVO, in one run.
//
//   tolvo-realtime-system-bench [seconds of playback, default 600] [quantum, default 64]

#include "audio/SystemEQProcessor.h"
#include "audio/hal/Backend.h"
#include "audio/pipewire/PipeWireBackend.h"
#include "audio/pipewire/PipeWireConnection.h"
#include "control/QtMainLoop.h"
#include "diagnostics/EQLog.h"
#include "dsp/EQConfig.h"
#include "dsp/RenderTiming.h"
#include "dsp/StreamStats.h"

#include "ChildProcess.h"
#include "PrivateSoundServer.h"

#include <pipewire/extensions/profiler.h>
#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>
#include <spa/param/profiler.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

using namespace tolvo;
using namespace tolvo::test;
using namespace std::chrono_literals;

namespace {

// The graph's xrun count per driver, as the server's profiler reports it with every cycle it
// samples: a cumulative count, so none is missed between samples.
class XrunWatch {
public:
    XrunWatch() {
        PipeWireConnection::Lock lock(connection_);
        // The client side of the profiler's protocol.
        pw_context_load_module(pw_core_get_context(connection_.core()), PW_EXTENSION_MODULE_PROFILER, nullptr, nullptr);
        registry_ = pw_core_get_registry(connection_.core(), PW_VERSION_REGISTRY, 0);
        static const pw_registry_events registryEvents = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = onGlobal;
            return e;
        }();
        pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
    }
    ~XrunWatch() {
        PipeWireConnection::Lock lock(connection_);
        if (profiler_) {
            spa_hook_remove(&profilerListener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(profiler_));
        }
        spa_hook_remove(&registryListener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }

    // Driver name -> xruns counted so far.
    std::map<std::string, long> counts() const {
        std::lock_guard guard(mutex_);
        return counts_;
    }
    // Graph cycles sampled whose period (from the previous cycle's signal) exceeded `limitNs`, and
    // the longest period, since the last call.
    struct Periods {
        long late = 0;
        double longestMs = 0;
        double longestWakeUs = 0; // our node's, from the graph's signal to its wake-up
    };
    Periods takePeriods() {
        std::lock_guard guard(mutex_);
        const Periods result = periods_;
        periods_ = {};
        return result;
    }
    void setLatePeriod(int64_t limitNs) { latePeriodNs_ = limitNs; }
    long samples() const {
        std::lock_guard guard(mutex_);
        return samples_;
    }

private:
    static void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict*) {
        auto* self = static_cast<XrunWatch*>(data);
        if (std::strcmp(type, PW_TYPE_INTERFACE_Profiler) != 0 || self->profiler_) return;
        self->profiler_ = static_cast<pw_profiler*>(pw_registry_bind(self->registry_, id, type, PW_VERSION_PROFILER, 0));
        if (!self->profiler_) return;
        static const pw_profiler_events profilerEvents = [] {
            pw_profiler_events e{};
            e.version = PW_VERSION_PROFILER_EVENTS;
            e.profile = onProfile;
            return e;
        }();
        pw_profiler_add_listener(self->profiler_, &self->profilerListener_, &profilerEvents, self);
    }

    // A struct of profiler objects, one per driver cycle: info (counter, three loads, xruns), the
    // clock, the driver's block (id, name, ...), the followers' blocks.
    static void onProfile(void* data, const spa_pod* pod) {
        auto* self = static_cast<XrunWatch*>(data);
        const void* body = SPA_POD_BODY_CONST(pod);
        const uint32_t size = SPA_POD_BODY_SIZE(pod);
        for (auto* object = static_cast<const spa_pod*>(body); spa_pod_is_inside(body, size, object);
             object = static_cast<const spa_pod*>(spa_pod_next(object))) {
            if (!spa_pod_is_object_type(object, SPA_TYPE_OBJECT_Profiler)) continue;
            int xruns = -1;
            std::string driver;
            const spa_pod_prop* prop = nullptr;
            SPA_POD_OBJECT_FOREACH(reinterpret_cast<const spa_pod_object*>(object), prop) {
                if (prop->key == SPA_PROFILER_info) {
                    int64_t counter = 0;
                    float load[3] = {};
                    spa_pod_parser parser;
                    spa_pod_parser_pod(&parser, &prop->value);
                    spa_pod_parser_get_struct(&parser, SPA_POD_Long(&counter), SPA_POD_Float(&load[0]),
                                              SPA_POD_Float(&load[1]), SPA_POD_Float(&load[2]), SPA_POD_Int(&xruns));
                } else if (prop->key == SPA_PROFILER_driverBlock || prop->key == SPA_PROFILER_followerBlock) {
                    int32_t id = 0;
                    const char* name = nullptr;
                    int64_t previous = 0, signal = 0, awake = 0;
                    spa_pod_parser parser;
                    spa_pod_parser_pod(&parser, &prop->value);
                    spa_pod_parser_get_struct(&parser, SPA_POD_Int(&id), SPA_POD_String(&name), SPA_POD_Long(&previous),
                                              SPA_POD_Long(&signal), SPA_POD_Long(&awake));
                    std::lock_guard guard(self->mutex_);
                    if (prop->key == SPA_PROFILER_driverBlock) {
                        if (name) driver = name;
                        if (previous > 0 && signal > previous) {
                            const int64_t period = signal - previous;
                            if (self->latePeriodNs_ > 0 && period > self->latePeriodNs_) ++self->periods_.late;
                            self->periods_.longestMs = std::max(self->periods_.longestMs, period / 1e6);
                        }
                    } else if (name && std::strcmp(name, "tolvo-output") == 0 && awake > signal && signal > 0) {
                        self->periods_.longestWakeUs = std::max(self->periods_.longestWakeUs, (awake - signal) / 1e3);
                    }
                }
            }
            if (xruns < 0 || driver.empty()) continue;
            std::lock_guard guard(self->mutex_);
            self->counts_[driver] = std::max<long>(self->counts_[driver], xruns);
            ++self->samples_;
        }
    }

    PipeWireConnection connection_{"tolvo-bench-xruns"};
    pw_registry* registry_ = nullptr;
    spa_hook registryListener_{};
    pw_profiler* profiler_ = nullptr;
    spa_hook profilerListener_{};
    mutable std::mutex mutex_;
    std::map<std::string, long> counts_;
    long samples_ = 0;
    Periods periods_;
    int64_t latePeriodNs_ = 0;
};

long total(const std::map<std::string, long>& counts) {
    long sum = 0;
    for (const auto& [driver, count] : counts) sum += count;
    return sum;
}

// Runs the Qt event loop for `seconds` while a tone plays; `tick` runs once a second.
void playFor(QCoreApplication& app, const std::string& tone, double seconds, const std::function<void()>& tick) {
    ChildProcess player({"pw-play", tone});
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, tick);
    ticker.start(1000);
    QTimer::singleShot(std::chrono::milliseconds(static_cast<long>(seconds * 1000)), &app, &QCoreApplication::quit);
    app.exec();
    ticker.stop();
    player.signal(SIGINT);
    player.wait();
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
    const unsigned quantum = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 64;
    PrivateSoundServer server;
    std::filesystem::create_directories(server.directory() / "tmp");
    setenv("TMPDIR", (server.directory() / "tmp").c_str(), 1);
    server.forceQuantum(quantum);

    QCoreApplication app(argc, argv);
    QtMainLoop loop;
    hal::install(std::make_shared<PipeWireBackend>());
    XrunWatch xruns;
    xruns.setLatePeriod(static_cast<int64_t>(1.5 * quantum / 48000.0 * 1e9)); // as RenderTiming counts late

    const std::string tone = (server.directory() / "tone.wav").string();
    ChildProcess::run({"sox", "-q", "-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth",
                       std::to_string(seconds + 5), "sine", "440", "sine", "1000", "gain", "-12"});

    // The same playback without TOLVO: what the machine and the server do on their own.
    const long referenceBefore = total(xruns.counts());
    xruns.takePeriods();
    playFor(app, tone, std::min(seconds, 60.0), [] {});
    const long referenceXruns = total(xruns.counts()) - referenceBefore;
    const XrunWatch::Periods referencePeriods = xruns.takePeriods();

    std::vector<EQBand> bands = EQConfig::defaultConfig().bands;
    for (std::size_t i = 0; i < bands.size(); ++i) bands[i].gain = (i % 2 ? -6.0 : 6.0);
    SystemEQProcessor processor(5);
    processor.start(bands, 0);
    const long before = total(xruns.counts());
    RenderTiming::Snapshot sum;
    XrunWatch::Periods periods;
    std::int64_t frames = 0;
    processor.timing().snapshot();
    int second = 0;
    std::vector<std::pair<double, int>> longestBySecond; // (longest callback ms, second)
    playFor(app, tone, seconds, [&] {
        // What the once-a-second monitor reads.
        frames += processor.stats().snapshot().frames;
        const RenderTiming::Snapshot s = processor.timing().snapshot();
        sum.callbacks += s.callbacks;
        sum.lateCallbacks += s.lateCallbacks;
        sum.maxGapMs = std::max(sum.maxGapMs, s.maxGapMs);
        sum.maxWorkMs = std::max(sum.maxWorkMs, s.maxWorkMs);
        longestBySecond.emplace_back(s.maxWorkMs, second + 1);
        const XrunWatch::Periods p = xruns.takePeriods();
        periods.late += p.late;
        periods.longestMs = std::max(periods.longestMs, p.longestMs);
        periods.longestWakeUs = std::max(periods.longestWakeUs, p.longestWakeUs);
        if (++second % 30 == 0)
            std::printf("%4d s: callbacks %lld, late %lld, server xruns %ld, late graph cycles %ld\n", second,
                        static_cast<long long>(sum.callbacks), static_cast<long long>(sum.lateCallbacks),
                        total(xruns.counts()) - before, periods.late);
        std::fflush(stdout);
    });
    const long tolvoXruns = total(xruns.counts()) - before;
    processor.stop();

    long events = 0;
    if (const auto directory = EQLog::diagnosticsDirectory(); directory && std::filesystem::exists(*directory))
        for (const auto& entry : std::filesystem::directory_iterator(*directory))
            events += entry.path().string().ends_with("-context.txt");

    std::printf("quantum %u, %.0f s of playback, continuous capture on (%ld events written)\n", quantum, seconds,
                events);
    std::printf("IO callbacks %lld, late %lld, longest gap %.2f ms, longest callback %.3f ms, frames %lld\n",
                static_cast<long long>(sum.callbacks), static_cast<long long>(sum.lateCallbacks), sum.maxGapMs,
                sum.maxWorkMs, static_cast<long long>(frames));
    const auto secondsOver = [&](double ms) {
        return std::count_if(longestBySecond.begin(), longestBySecond.end(), [ms](const auto& s) { return s.first > ms; });
    };
    std::printf("seconds with a callback over 0.5 ms: %ld, over 1 ms: %ld\n", static_cast<long>(secondsOver(0.5)),
                static_cast<long>(secondsOver(1.0)));
    std::sort(longestBySecond.rbegin(), longestBySecond.rend());
    std::printf("longest callbacks, in ms at second:");
    for (std::size_t i = 0; i < std::min<std::size_t>(longestBySecond.size(), 8); ++i)
        std::printf(" %.3f@%d", longestBySecond[i].first, longestBySecond[i].second);
    std::printf(" (events at every 60th second)\n");
    std::printf("server xruns with TOLVO: %ld; without it, over %.0f s of the same playback: %ld (profiler samples %ld)\n",
                tolvoXruns, std::min(seconds, 60.0), referenceXruns, xruns.samples());
    std::printf("late graph cycles (sampled) with TOLVO: %ld, longest period %.2f ms, our node's longest wake-up "
                "%.0f us; without it: %ld, longest period %.2f ms\n",
                periods.late, periods.longestMs, periods.longestWakeUs, referencePeriods.late,
                referencePeriods.longestMs);
    hal::install(nullptr);
    return 0;
}
