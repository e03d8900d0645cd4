// The longest real-time calls while control threads work on the same objects: the recorder's
// push while events are copied out back to back, and the whole single-device IO callback while,
// besides the events, a monitor reads the counters and the spectrum as fast as it can. Each
// benchmark times every call and reports its 99.9th and 99.99th percentile and its maximum, beside
// the same figures for the same calls with the control threads idle and, as the machine's floor, for
// a plain copy of the block paced the same way, all measured in the same run.

#include "audio/SystemEQProcessor.h"
#include "audio/hal/AudioHardware.h"
#include "audio/virtual/VirtualAudioSystem.h"
#include "diagnostics/DiagnosticRecorder.h"
#include "dsp/EQConfig.h"
#include "dsp/RenderTiming.h"
#include "dsp/SpectrumAnalyzer.h"
#include "dsp/StreamStats.h"
#include "runtime/DeterministicMainLoop.h"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace tolvo;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kCalls = 100'000;
constexpr auto kPeriod = std::chrono::microseconds(40);
constexpr long kEvents = 40; // events copied out while the real-time calls run

// Real-time scheduling for the calling thread while it lives, as the sound server gives its data
// threads: without it the figures show the machine's other work preempting us, not our waits.
class RealTimePriority {
public:
    RealTimePriority() {
        pthread_getschedparam(pthread_self(), &policy_, &previous_);
        sched_param param{};
        param.sched_priority = 70;
        granted_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }
    ~RealTimePriority() {
        if (granted_) pthread_setschedparam(pthread_self(), policy_, &previous_);
    }
    bool granted() const { return granted_; }

private:
    int policy_ = SCHED_OTHER;
    sched_param previous_{};
    bool granted_ = false;
};

std::atomic<bool> realTimeGranted{true};

// Call durations in buckets of 0.05 us up to 50 us, then of 1 us up to 100 ms; the maximum exactly.
class Histogram {
public:
    void add(double us) {
        maximum_ = std::max(maximum_, us);
        ++count_;
        const auto bucket = us < kFineLimit ? static_cast<std::size_t>(us / kFine)
                                             : kFineBuckets + static_cast<std::size_t>((us - kFineLimit) / kCoarse);
        ++buckets_[std::min(bucket, buckets_.size() - 1)];
    }
    // The upper edge of the bucket holding the p-th percentile.
    double percentile(double p) const {
        const auto rank = static_cast<std::uint64_t>(std::ceil(p / 100.0 * static_cast<double>(count_)));
        std::uint64_t seen = 0;
        for (std::size_t b = 0; b < buckets_.size(); ++b) {
            seen += buckets_[b];
            if (seen >= rank) {
                const double edge = b < kFineBuckets ? (b + 1) * kFine : kFineLimit + (b - kFineBuckets + 1) * kCoarse;
                return std::min(edge, maximum_);
            }
        }
        return maximum_;
    }
    double maximum() const { return maximum_; }
    std::uint64_t count() const { return count_; }

private:
    static constexpr double kFine = 0.05, kFineLimit = 50, kCoarse = 1;
    static constexpr std::size_t kFineBuckets = 1000;
    std::vector<std::uint64_t> buckets_ = std::vector<std::uint64_t>(kFineBuckets + 100'000);
    std::uint64_t count_ = 0;
    double maximum_ = 0;
};

// Times calls of `body` one by one at real-time priority, one every kPeriod or so (a small quantum
// squeezed: a call meets the control threads about as often as a paced audio cycle would), at least
// `calls` of them and on until `enough` answers true.
Histogram timeEach(std::int64_t calls, const std::function<void()>& body,
                   const std::function<bool()>& enough = [] { return true; }) {
    Histogram histogram;
    const RealTimePriority priority;
    if (!priority.granted()) realTimeGranted = false;
    auto next = Steady::now();
    for (std::int64_t i = 0; i < calls || (i % 1024 != 0 || !enough()); ++i) {
        std::this_thread::sleep_until(next); // sleeping, not spinning: the kernel throttles a spinning real-time thread
        const auto start = Steady::now();
        body();
        histogram.add(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
        next = std::max(next + kPeriod, start);
    }
    return histogram;
}

// What this machine does to any call paced and prioritised so: a copy of `bytes`, the reference
// that the idle and busy figures are read against.
Histogram floorFor(std::size_t bytes) {
    std::vector<char> from(bytes, 1), to(bytes);
    return timeEach(kCalls, [&] {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    });
}

void report(benchmark::State& state, const Histogram& busy, const Histogram& idle, const Histogram& floor) {
    state.counters["floor_p99.99_us"] = floor.percentile(99.99);
    state.counters["calls"] = static_cast<double>(busy.count());
    state.counters["p99.9_us"] = busy.percentile(99.9);
    state.counters["p99.99_us"] = busy.percentile(99.99);
    state.counters["max_us"] = busy.maximum();
    state.counters["idle_p99.9_us"] = idle.percentile(99.9);
    state.counters["idle_p99.99_us"] = idle.percentile(99.99);
    state.counters["idle_max_us"] = idle.maximum();
    state.counters["p99.99_vs_idle"] = busy.percentile(99.99) / idle.percentile(99.99);
    state.counters["rt_priority"] = realTimeGranted ? 1 : 0;
}

// Control-side work on its own thread until destroyed; counts the rounds it did.
class Background {
public:
    explicit Background(std::function<void()> round)
        : thread_([this, round = std::move(round)] {
              while (!stop_.load()) {
                  round();
                  rounds_.fetch_add(1);
              }
          }) {}
    ~Background() {
        stop_ = true;
        thread_.join();
    }
    long rounds() const { return rounds_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> rounds_{0};
    std::thread thread_;
};

// A scratch folder for the event files, removed afterwards.
struct Scratch {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("tolvo-bench-" + std::to_string(::getpid()));
    Scratch() { std::filesystem::create_directories(path); }
    ~Scratch() { std::filesystem::remove_all(path); }
};

// Writes events into `directory` back to back, keeping only the newest two.
std::function<void()> eventsBackToBack(DiagnosticRecorder& recorder, const std::filesystem::path& directory) {
    return [&recorder, directory] {
        recorder.markEvent("bench", directory, "");
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(directory)) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (std::size_t i = 0; i + 6 < files.size(); ++i) std::filesystem::remove(files[i]);
    };
}

void BM_RecorderPushDuringEvents(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    Scratch scratch;
    auto recorder = DiagnosticRecorder::create(12, 2, 48000);
    std::vector<float> raw(2 * frames, 0.25f), processed(2 * frames, -0.25f);
    const auto push = [&] { recorder->push(raw.data(), processed.data(), frames); };
    // A full ring, so every event copies all of it.
    for (int i = 0; i < 48000 * 12 / static_cast<int>(frames) + 1; ++i) push();

    const Histogram floor = floorFor(4 * raw.size());
    const Histogram idle = timeEach(kCalls, push);
    Histogram busy;
    long events = 0;
    for (auto _ : state) {
        Background writer(eventsBackToBack(*recorder, scratch.path));
        busy = timeEach(kCalls, push, [&] { return writer.rounds() >= kEvents; });
        events = writer.rounds();
    }
    report(state, busy, idle, floor);
    state.counters["events"] = static_cast<double>(events);
}

void BM_IOCallbackDuringEventsAndSnapshots(benchmark::State& state) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    Scratch scratch;
    const std::string previousTmp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    setenv("TMPDIR", scratch.path.c_str(), 1);
    DeterministicMainLoop loop;
    auto system = std::make_shared<hal::VirtualAudioSystem>();
    hal::install(system);
    const hal::ObjectID speakers = system->addOutputDevice("speakers", "Speakers", 48000);
    system->setDefaultOutputDevice(speakers);
    system->setCycleFrames(speakers, frames);
    const hal::ObjectID player = system->addProcess(4242, "org.example.player");
    system->setSignal(player, hal::VirtualAudioSystem::tone(1000, 0.25f));
    system->setPlaying(player, true);
    {
        SystemEQProcessor processor(5, [](std::chrono::nanoseconds) {});
        std::vector<EQBand> bands = EQConfig::defaultConfig().bands;
        bands[1].gain = 6;
        bands[3].gain = -4;
        processor.start(bands, 0);

        // One cycle per call: a step a little longer than a cycle, so no call runs none.
        const auto cycle = std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(frames / 48000.0 * 1e9)));
        const auto run = [&] { system->advance(cycle); };
        for (int i = 0; i < 48000 * 12 / static_cast<int>(frames) + 1; ++i) run(); // a full recorder

        const Histogram floor = floorFor(8 * frames);
        const Histogram idle = timeEach(kCalls, run);
        Histogram busy;
        long events = 0;
        long snapshots = 0;
        for (auto _ : state) {
            Background writer(eventsBackToBack(processor.recorder(), scratch.path));
            Background monitor([&] {
                benchmark::DoNotOptimize(processor.stats().snapshot());
                benchmark::DoNotOptimize(processor.timing().snapshot());
                benchmark::DoNotOptimize(processor.spectrum().levels());
            });
            busy = timeEach(kCalls, run, [&] { return writer.rounds() >= kEvents; });
            events = writer.rounds();
            snapshots = monitor.rounds();
        }
        report(state, busy, idle, floor);
        state.counters["events"] = static_cast<double>(events);
        state.counters["snapshots"] = static_cast<double>(snapshots);
        processor.stop();
    }
    hal::install(nullptr);
    if (previousTmp.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", previousTmp.c_str(), 1);
}

} // namespace

BENCHMARK(BM_RecorderPushDuringEvents)->Arg(64)->Arg(512)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IOCallbackDuringEventsAndSnapshots)->Arg(64)->Arg(512)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
