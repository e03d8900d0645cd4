// The audio thread's worst moments while the diagnostic recorder writes events back to back on
// another thread: the recorder's push, a whole single-device callback on the filter's planar ports,
// and that callback against the interleaving one it replaced, each timed on a paced thread
// (real-time priority where allowed) beside a reference timed in the same period. Figures are
// percentiles in microseconds; the ratios against the reference are the point.
#include "diagnostics/DiagnosticRecorder.h"
#include "diagnostics/EQLog.h"
#include "dsp/BiquadEQ.h"
#include "dsp/EQConfig.h"
#include "dsp/EQPresets.h"
#include "dsp/FadeRamp.h"
#include "dsp/RenderTiming.h"
#include "dsp/SilenceGate.h"
#include "dsp/SpectrumAnalyzer.h"
#include "dsp/StreamStats.h"
#include "runtime/Denormals.h"

#include "Noise.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 48000;
constexpr int kChannels = 2;
constexpr double kRecorderSeconds = 12; // the application's ring: 4.6 MB per signal
constexpr int kCalls = 100'000;
// Shorter than a real period (1.3 ms at 64 frames), so that 100k calls take seconds, not minutes;
// long enough that the thread sleeps between calls as an audio thread does.
constexpr auto kPace = std::chrono::microseconds(100);

// Runs `body` on a thread of its own at real-time priority if the system allows it; returns
// whether it did.
bool runAtRealtimePriority(const std::function<void()>& body) {
    bool realtime = false;
    std::thread thread([&] {
        sched_param param{};
        param.sched_priority = std::min(80, sched_get_priority_max(SCHED_FIFO));
        realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        prctl(PR_SET_TIMERSLACK, 1UL); // wake on time, as a real-time thread does anyway
        tolvo::flushDenormals();
        body();
    });
    thread.join();
    return realtime;
}

// Writes events of `recorder` back to back into a scratch folder (in memory where possible, so the
// disk is spared), removing each once written, until destroyed. The thousands of lines they trace
// are kept off standard error meanwhile.
class EventWriter {
public:
    explicit EventWriter(tolvo::DiagnosticRecorder& recorder)
        : directory_(scratchDirectory()), savedError_(::dup(STDERR_FILENO)) {
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(quiet, STDERR_FILENO);
        ::close(quiet);
        thread_ = std::thread([this, &recorder] {
            while (!stop_.load(std::memory_order_relaxed)) {
                if (const auto files = recorder.markEvent("bench", directory_, "")) {
                    for (const fs::path& file : {files->raw, files->processed, files->context}) fs::remove(file);
                    events_.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    ~EventWriter() {
        stop_.store(true, std::memory_order_relaxed);
        thread_.join();
        tolvo::EQLog::flush();
        ::dup2(savedError_, STDERR_FILENO);
        ::close(savedError_);
        fs::remove_all(directory_);
    }
    int events() const { return events_.load(std::memory_order_relaxed); }

private:
    static fs::path scratchDirectory() {
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string name = (base / "tolvo-realtime-bench-XXXXXX").string();
        if (!mkdtemp(name.data())) throw fs::filesystem_error("mkdtemp", base, std::error_code(errno, std::generic_category()));
        return name;
    }

    const fs::path directory_;
    const int savedError_;
    std::atomic<bool> stop_{false};
    std::atomic<int> events_{0};
    std::thread thread_;
};

// Calls `measured` and `reference` once per period, alternating which goes first, and keeps each
// one's duration in nanoseconds.
struct Timings {
    std::vector<double> measured, reference;
};

template <typename Measured, typename Reference>
Timings pacedCalls(Measured&& measured, Reference&& reference) {
    Timings timings;
    timings.measured.reserve(kCalls);
    timings.reference.reserve(kCalls);
    const auto timed = [](auto& body, std::vector<double>& into) {
        const auto start = Clock::now();
        body();
        into.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    };
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int call = 0; call < kCalls; ++call) {
        next.tv_nsec += std::chrono::nanoseconds(kPace).count();
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        if (call % 2 == 0) {
            timed(measured, timings.measured);
            timed(reference, timings.reference);
        } else {
            timed(reference, timings.reference);
            timed(measured, timings.measured);
        }
    }
    return timings;
}

double percentile(std::vector<double> values, double fraction) {
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

// name_p50_us (the typical cycle), name_p99.9_us, name_p99.99_us, name_max_us for both, and their ratios.
void report(benchmark::State& state, const Timings& timings, const std::string& name, const std::string& reference,
            bool realtime, int events) {
    const struct {
        const char* label;
        double fraction;
    } points[] = {{"p50", 0.5}, {"p99.9", 0.999}, {"p99.99", 0.9999}, {"max", 1.0}};
    for (const auto& point : points) {
        const double ours = percentile(timings.measured, point.fraction) / 1000;
        const double theirs = percentile(timings.reference, point.fraction) / 1000;
        state.counters[name + "_" + point.label + "_us"] = ours;
        state.counters[reference + "_" + point.label + "_us"] = theirs;
        state.counters[std::string("ratio_") + point.label] = ours / theirs;
    }
    state.counters["events"] = events;
    state.SetLabel(realtime ? "SCHED_FIFO" : "normal priority (real-time refused)");
}

// The recorder's push against a plain copy of the same two blocks into two private rings of the
// same size (the memory traffic without anything shared).
void BM_RecorderPushWhileEventsAreWritten(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    const std::size_t samples = kChannels * frames;
    const auto recorder = tolvo::DiagnosticRecorder::create(kRecorderSeconds, kChannels, kRate);
    const auto raw = tolvo::bench::noise(samples, 0.25f), processed = tolvo::bench::noise(samples, 0.5f);
    const auto ringSamples = static_cast<std::size_t>(kRecorderSeconds * kRate) * kChannels;
    std::vector<float> plainRaw(ringSamples), plainProcessed(ringSamples);
    std::size_t plainAt = 0;

    for (auto _ : state) {
        EventWriter writer(*recorder);
        Timings timings;
        const bool realtime = runAtRealtimePriority([&] {
            timings = pacedCalls([&] { recorder->push(raw.data(), processed.data(), frames); },
                                 [&] {
                                     if (plainAt + samples > ringSamples) plainAt = 0;
                                     std::memcpy(&plainRaw[plainAt], raw.data(), samples * sizeof(float));
                                     std::memcpy(&plainProcessed[plainAt], processed.data(), samples * sizeof(float));
                                     plainAt += samples;
                                     benchmark::ClobberMemory();
                                 });
        });
        report(state, timings, "push", "copy", realtime, writer.events());
    }
}

// "Vocal": every band active.
std::vector<tolvo::EQBand> vocalBands() {
    tolvo::EQConfig config = tolvo::EQConfig::defaultConfig();
    tolvo::EQPresets::all()[1].applyTo(config);
    return config.bands;
}

std::uint64_t nanosNow() noexcept {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// The steps of the single-device callback on the filter's planar ports, in place in the output
// ports, with the recorder fed (from the input ports, as captured) or not.
class SingleDeviceCallback {
public:
    SingleDeviceCallback(tolvo::DiagnosticRecorder& recorder, std::size_t frames)
        : recorder_(recorder),
          frames_(frames),
          inLeft_(tolvo::bench::noise(frames, 0.25f)),
          inRight_(tolvo::bench::noise(frames, 0.2f)),
          left_(frames),
          right_(frames),
          eq_(static_cast<std::int64_t>(vocalBands().size()), kChannels) {
        eq_.update(vocalBands(), 0, kRate);
        fade_.fadeIn(static_cast<std::int64_t>(kRate / 4));
    }

    void operator()(bool feedRecorder) noexcept {
        const std::uint64_t began = nanosNow();
        const auto frames = static_cast<std::int64_t>(frames_);
        float* left = left_.data();
        float* right = right_.data();
        std::memcpy(left, inLeft_.data(), frames_ * sizeof(float));
        std::memcpy(right, inRight_.data(), frames_ * sizeof(float));
        stats_.recordPlanar(left, right, frames);
        if (gate_.checkPlanar(left, right, frames, static_cast<std::int64_t>(kRate))) {
            eq_.reset();
            std::fill(left_.begin(), left_.end(), 0.0f);
            std::fill(right_.begin(), right_.end(), 0.0f);
        } else {
            eq_.processPlanar(left, right, frames);
            fade_.applyPlanar(left, right, frames);
            spectrum_.appendPlanar(left, right, frames);
        }
        if (feedRecorder) recorder_.pushPlanar(inLeft_.data(), inRight_.data(), left, right, frames_);
        timing_.record(began, nanosNow(), frames);
    }

private:
    tolvo::DiagnosticRecorder& recorder_;
    const std::size_t frames_;
    const std::vector<float> inLeft_, inRight_;
    std::vector<float> left_, right_;
    tolvo::BiquadEQ eq_;
    tolvo::FadeRamp fade_;
    tolvo::StreamStats stats_;
    tolvo::SilenceGate gate_;
    tolvo::SpectrumAnalyzer spectrum_;
    tolvo::RenderTiming timing_;
};

// The same cycle as the callback once ran it: the filter interleaved its planar ports into a block
// of its own, the callback copied that to the output block and worked there interleaved, and the
// filter spread the result back over its output ports. The reference for the planar callback.
class InterleavedCallback {
public:
    InterleavedCallback(tolvo::DiagnosticRecorder& recorder, std::size_t frames)
        : recorder_(recorder),
          frames_(frames),
          inLeft_(tolvo::bench::noise(frames, 0.25f)),
          inRight_(tolvo::bench::noise(frames, 0.2f)),
          left_(frames),
          right_(frames),
          blockIn_(2 * frames),
          blockOut_(2 * frames),
          scratch_(2 * frames),
          eq_(static_cast<std::int64_t>(vocalBands().size()), kChannels) {
        eq_.update(vocalBands(), 0, kRate);
        fade_.fadeIn(static_cast<std::int64_t>(kRate / 4));
    }

    void operator()() noexcept {
        for (std::size_t f = 0; f < frames_; ++f) {
            blockIn_[2 * f] = inLeft_[f];
            blockIn_[2 * f + 1] = inRight_[f];
        }
        const std::uint64_t began = nanosNow();
        const auto frames = static_cast<std::int64_t>(frames_);
        const auto n = static_cast<std::int64_t>(blockOut_.size());
        float* samples = blockOut_.data();
        std::memcpy(samples, blockIn_.data(), blockOut_.size() * sizeof(float));
        stats_.record(samples, n, frames);
        std::memcpy(scratch_.data(), samples, blockOut_.size() * sizeof(float));
        if (gate_.check(samples, n, frames, static_cast<std::int64_t>(kRate))) {
            eq_.reset();
            std::fill(blockOut_.begin(), blockOut_.end(), 0.0f);
        } else {
            eq_.processInterleaved(samples, frames, kChannels);
            fade_.apply(samples, frames, kChannels);
            spectrum_.appendInterleaved(samples, frames, kChannels);
        }
        recorder_.push(scratch_.data(), samples, frames_);
        timing_.record(began, nanosNow(), frames);
        for (std::size_t f = 0; f < frames_; ++f) {
            left_[f] = blockOut_[2 * f];
            right_[f] = blockOut_[2 * f + 1];
        }
    }

private:
    tolvo::DiagnosticRecorder& recorder_;
    const std::size_t frames_;
    const std::vector<float> inLeft_, inRight_;
    std::vector<float> left_, right_, blockIn_, blockOut_, scratch_;
    tolvo::BiquadEQ eq_;
    tolvo::FadeRamp fade_;
    tolvo::StreamStats stats_;
    tolvo::SilenceGate gate_;
    tolvo::SpectrumAnalyzer spectrum_;
    tolvo::RenderTiming timing_;
};

void BM_IOCallbackWhileEventsAreWritten(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    const auto recorder = tolvo::DiagnosticRecorder::create(kRecorderSeconds, kChannels, kRate);
    SingleDeviceCallback callback(*recorder, frames);

    for (auto _ : state) {
        EventWriter writer(*recorder);
        Timings timings;
        const bool realtime = runAtRealtimePriority(
            [&] { timings = pacedCalls([&] { callback(true); }, [&] { callback(false); }); });
        report(state, timings, "callback", "unrecorded", realtime, writer.events());
    }
}

// The planar callback, recorder fed, against the interleaving one of before, both while events are
// written.
void BM_PlanarCallbackAgainstInterleaved(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    const auto recorder = tolvo::DiagnosticRecorder::create(kRecorderSeconds, kChannels, kRate);
    SingleDeviceCallback planar(*recorder, frames);
    InterleavedCallback interleaved(*recorder, frames);

    for (auto _ : state) {
        EventWriter writer(*recorder);
        Timings timings;
        const bool realtime =
            runAtRealtimePriority([&] { timings = pacedCalls([&] { planar(true); }, [&] { interleaved(); }); });
        report(state, timings, "planar", "interleaved", realtime, writer.events());
    }
}

} // namespace

BENCHMARK(BM_RecorderPushWhileEventsAreWritten)->Arg(64)->Arg(512)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IOCallbackWhileEventsAreWritten)->Arg(64)->Arg(512)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanarCallbackAgainstInterleaved)->Arg(64)->Arg(512)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
