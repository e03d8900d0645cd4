#include "audio/BufferedEQProcessor.h"
#include "audio/DeviceQueries.h"
#include "audio/SystemEQProcessor.h"
#include "audio/graph/AudioGraph.h"
#include "audio/pipewire/PipeWireGraph.h"
#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireFilter.h"
#include "audio/pipewire/PipeWireRegistry.h"
#include "dsp/EQConfig.h"
#include "runtime/DeterministicMainLoop.h"

#include "audio/pipewire/PipeWireTestGraph.h"
#include "EqualizerResponse.h"
#include "SoundServerTest.h"
#include "TraceRecorder.h"
#include "ToneAnalysis.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <complex>
#include <cmath>
#include <numbers>
#include <sstream>
#include <thread>

using namespace tolvo;
using namespace tolvo::test;
using namespace std::chrono_literals;

namespace {

// The five band centres and the points between them (and one above the last); the gap is shorter
// than the silence that closes the gate.
const ToneSequence kProbes{{30, 60, 125, 250, 500, 1000, 2000, 4000, 8000, 12000}, 0.1, 1.2, 0.3};

// Records the left channel of a node's output into preallocated storage on the real-time thread,
// with the monotonic time of each callback, so that any frame can be put on the clock.
class ProbeRecorder {
public:
    // Both buffers get their full size here, so the callback never allocates. The cycle table has
    // room for callbacks averaging 16 frames or more; with shorter ones it fills before the
    // samples do.
    ProbeRecorder(double seconds, double rate)
        : rate_(rate),
          samples_(std::size_t(seconds * rate)),
          cycles_(samples_.size() / 16) {}

    PipeWireFilter::Process process() {
        return [this](float* const* inputs, float* const*, uint32_t frames, uint64_t, uint32_t) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const std::size_t at = frames_.load(std::memory_order_relaxed);
            const std::size_t cycle = cycleCount_.load(std::memory_order_relaxed);
            if (at + frames > samples_.size() || cycle == cycles_.size()) return;
            cycles_[cycle] = Cycle{double(now.tv_sec) * 1e9 + double(now.tv_nsec), at};
            for (uint32_t f = 0; f < frames; ++f) samples_[at + f] = inputs[0][f];
            cycleCount_.store(cycle + 1, std::memory_order_release);
            frames_.store(at + frames, std::memory_order_release);
        };
    }

    // Read once the probe's filter is gone.
    std::vector<float> samples() const { return {samples_.begin(), samples_.begin() + std::ptrdiff_t(frames_.load())}; }

    // Frame `index` on the monotonic clock, in seconds: the earliest time the callbacks within about
    // a second of it allow, since a callback may run late but never early.
    double timeOf(std::size_t index) const {
        // Works by fitting a line of fixed slope, one frame per 1/rate seconds, to the callback
        // times around the index. At least one callback must have been recorded, or the offset
        // keeps its huge starting value.
        const std::size_t count = cycleCount_.load();
        const auto end = cycles_.begin() + std::ptrdiff_t(count);
        // Finds the first callback that starts after the index; the one before it holds the frame.
        const auto it =
            std::upper_bound(cycles_.begin(), end, index, [](std::size_t i, const Cycle& c) { return i < c.frame; });
        const std::ptrdiff_t at = it - cycles_.begin();
        // Callbacks to look at on each side. At 48000 Hz this is 46 + 1 = 47, which at 1024 frames
        // each is about one second; a smaller quantum covers less time.
        const std::ptrdiff_t span = std::ptrdiff_t(rate_ / 1024) + 1;
        double offset = 1e300;
        for (std::ptrdiff_t c = std::max<std::ptrdiff_t>(0, at - span);
             c < std::min<std::ptrdiff_t>(std::ptrdiff_t(count), at + span); ++c) {
            // Each callback gives an estimate of when frame 0 would have fallen: its time less its
            // first frame's distance in nanoseconds. Lateness only adds to the estimate, so the
            // smallest one is the least disturbed.
            offset =
                std::min(offset, cycles_[std::size_t(c)].nanos - double(cycles_[std::size_t(c)].frame) * 1e9 / rate_);
        }
        return (offset + double(index) * 1e9 / rate_) / 1e9;
    }

    // The frames of a typical callback: the graph's quantum.
    std::size_t cycleFrames() const {
        // Takes the median distance between the starts of successive callbacks, so a few odd sizes
        // do not shift it. With fewer than two callbacks there is no distance and the result is 0.
        std::vector<std::size_t> sizes;
        for (std::size_t c = 1; c < cycleCount_.load(); ++c) sizes.push_back(cycles_[c].frame - cycles_[c - 1].frame);
        if (sizes.empty()) return 0;
        std::nth_element(sizes.begin(), sizes.begin() + std::ptrdiff_t(sizes.size() / 2), sizes.end());
        return sizes[sizes.size() / 2];
    }

private:
    // One callback: the monotonic time at which it ran, in nanoseconds, and the index of the first
    // frame it stored.
    struct Cycle {
        double nanos = 0;
        std::size_t frame = 0;
    };
    double rate_;
    std::vector<float> samples_;
    std::vector<Cycle> cycles_;
    std::atomic<std::size_t> frames_{0};
    std::atomic<std::size_t> cycleCount_{0};
};

// Stretches of `signal` below `threshold` lasting at least `frames`, as [first, end) pairs.
std::vector<std::pair<std::size_t, std::size_t>> quietStretches(const std::vector<float>& signal, float threshold,
                                                                std::size_t frames) {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    std::size_t start = 0;
    bool quiet = false;
    // Runs one step past the last sample, where q is false, so a stretch that lasts to the end is
    // closed too. Its end then equals the signal's size, which is how callers recognise and leave
    // out the trailing silence.
    for (std::size_t i = 0; i <= signal.size(); ++i) {
        const bool q = i < signal.size() && std::fabs(signal[i]) < threshold;
        if (q && !quiet) start = i;
        if (!q && quiet && i - start >= frames) found.emplace_back(start, i);
        quiet = q;
    }
    return found;
}

// The frequency of a tone near `nominal` over [from, to) of `signal`, in Hz, from the slope of its
// phase in short windows; windows that touch one of `skip` are left out.
double toneFrequency(const std::vector<float>& signal, std::size_t from, std::size_t to, double rate, double nominal,
                     const std::vector<std::pair<std::size_t, std::size_t>>& skip) {
    // At 48000 Hz the windows are 1920 frames long and start every 2400. For a 1 kHz tone that is
    // 40 whole cycles, so the window's edges do not disturb the phase.
    const auto window = std::size_t(0.04 * rate), step = std::size_t(0.05 * rate);
    const double w = 2 * std::numbers::pi * nominal / rate;
    std::vector<double> times, phases;
    for (std::size_t at = from; at + window <= to; at += step) {
        // The margin of 5 ms on each side also keeps out windows that would catch the ringing
        // around a gap.
        const bool touches = std::any_of(skip.begin(), skip.end(), [&](const auto& s) {
            return s.first < at + window + std::size_t(0.005 * rate) && s.second + std::size_t(0.005 * rate) > at;
        });
        if (touches) continue;
        std::complex<double> sum = 0;
        // Correlates the window with the nominal tone. The reference phase counts from frame 0 of
        // the signal and not from the window, so a tone exactly at nominal gives the same phase in
        // every window.
        for (std::size_t n = at; n < at + window; ++n) sum += double(signal[n]) * std::polar(1.0, -w * double(n));
        double phase = std::arg(sum);
        // Unwraps the phase so that each step from the last kept window is at most half a turn.
        // Between windows 0.05 s apart this is unambiguous while the frequency error stays below
        // 10 Hz; a left-out window halves that.
        if (!phases.empty()) {
            while (phase - phases.back() > std::numbers::pi) phase -= 2 * std::numbers::pi;
            while (phase - phases.back() < -std::numbers::pi) phase += 2 * std::numbers::pi;
        }
        times.push_back(double(at + window / 2) / rate);
        phases.push_back(phase);
    }
    // Least-squares line through the phases. It needs at least two windows, since with fewer the
    // denominator below is 0; the caller asks for more than 5 s of tone first.
    const double n = double(times.size());
    double st = 0, sp = 0, stt = 0, stp = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        st += times[i];
        sp += phases[i];
        stt += times[i] * times[i];
        stp += times[i] * phases[i];
    }
    const double slope = (n * stp - st * sp) / (n * stt - st * st);
    // The slope is in radians per second, so an error of 0.01 Hz shows as about 0.063.
    return nominal + slope / (2 * std::numbers::pi);
}

// What the buffered path did to a long 1 kHz tone with a short gap every two seconds, and to a
// sweep of single tones after it, measured at the tap's monitor and the speakers' monitor. The
// first 5 s of the tone, in which the graph settles, count for neither pitch nor underruns.
struct BufferedPathFigures {
    double pitchPercent = 0;         // the tone's frequency error at the speakers
    std::vector<double> delaysMs;    // tap to speakers, one per gap from 2 s on
    std::int64_t underruns = 0;      // the ring's count
    std::int64_t startUnderruns = 0; // the same, in the first 5 s
    int silentCycles = 0;            // stretches of silence at the speakers outside the gaps
    std::vector<double> responseDB;  // measured minus expected, per sweep frequency
    double lowestRate = 2, highestRate = 0; // the ring's read rate, once a second after the first 5 s
};

} // namespace

class ProcessorSystemTest : public SoundServerTest {
protected:
    void SetUp() override {
        if (const char* tmp = getenv("TMPDIR")) savedTmp = tmp;
        SoundServerTest::SetUp();
        std::filesystem::create_directories(scratch("tmp"));
        setenv("TMPDIR", scratch("tmp").c_str(), 1);
        unsetenv("TOLVO_IOBUF");
        unsetenv("TOLVO_TAP_ONLY_BUNDLE_ID");
        backend = std::make_shared<PipeWireGraph>();
        graph::install(backend);
        observer = std::make_unique<PipeWireConnection>("tolvo-test-observer");
        registry = std::make_unique<PipeWireRegistry>(*observer);
        speakers = registry->nodeNamed("speakers")->id;
    }
    void TearDown() override {
        graph::install(nullptr);
        backend.reset();
        registry.reset();
        observer.reset();
        unsetenv("TOLVO_TAP_ONLY_BUNDLE_ID");
        SoundServerTest::TearDown();
        if (savedTmp) setenv("TMPDIR", savedTmp->c_str(), 1);
        else unsetenv("TMPDIR");
    }

    // Plays the probe tones one after another from another process and records what the speakers
    // play. One at a time, so a level is the tone's RMS.
    // Played and recorded at `rate`; the main loop runs meanwhile, at the pace of the wall clock.
    Recording playTonesAndRecord(const std::string& name, unsigned rate = 48000, const ToneSequence& sequence = kProbes) {
        const Recording tones = sequence.at(rate);
        const auto file = scratch(name + ".wav");
        tones.write(file);
        auto recorder = record(scratch(name + "-speakers.wav"), "speakers", rate);
        runLoopFor(200ms);
        auto player = play(file);
        while (!player->waitFor(0ms)) runLoopFor(10ms);
        runLoopFor(300ms); // what a buffer still holds
        stopRecording(*recorder);
        return Recording::read(scratch(name + "-speakers.wav"));
    }

    // Runs the main loop, its clock moving with the wall clock, for about `duration`.
    void runLoopFor(std::chrono::milliseconds duration) {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
            // A sleep lasts at least the 5 ms asked for, so within this loop the main loop's clock
            // may lag the wall clock but does not run ahead of it.
            loop.advance(5ms);
        }
    }

    // The gain of each probe tone, from the RMS of the middle of its stretch of the recording.
    void expectResponse(const Recording& recording, const std::vector<EQBand>& bands, double outputGainDB, double rate,
                        double tolerance = 0.3, const ToneSequence& sequence = kProbes) {
        const std::vector<double> levels = sequence.levelsDB(recording);
        ASSERT_EQ(levels.size(), sequence.frequencies.size()) << "the recording is short";
        for (std::size_t k = 0; k < levels.size(); ++k) {
            const double f = sequence.frequencies[k];
            const double expected = expectedGainDB(f, bands, outputGainDB, rate);
            EXPECT_LE(levels[k], expected + tolerance) << "at " << f << " Hz";
            EXPECT_GE(levels[k], expected - tolerance) << "at " << f << " Hz";
        }
    }

    // The sink of the processor's tap, once it is there.
    std::optional<PipeWireNode> waitForTap() {
        std::optional<PipeWireNode> tap;
        registry->waitUntil(
            [&] {
                for (const PipeWireNode& node : registry->nodes())
                    if (node.description == "TOLVO System Tap") tap = node;
                return tap.has_value();
            },
            2s);
        return tap;
    }

    // The filter calls into the recorder from its real-time thread, so the caller must destroy the
    // returned filter before the recorder.
    std::unique_ptr<PipeWireFilter> probe(const std::string& name, uint32_t source, ProbeRecorder& recorder) {
        PipeWireFilter::Options options;
        options.nodeName = options.description = name;
        options.sourceNode = source;
        return std::make_unique<PipeWireFilter>(*observer, *registry, options, recorder.process());
    }

    // Runs the buffered path at `rate` with `latency`: first flat, a 1 kHz tone of `seconds` with
    // 10 ms of silence every 2 s (the gaps mark the delay), then `bands` and a sweep of single tones.
    BufferedPathFigures measureBufferedPath(double rate, double latency, double seconds,
                                            const std::vector<EQBand>& bands, double outputGainDB,
                                            const std::vector<double>& sweep) {
        BufferedPathFigures figures;
        server().forceRate(unsigned(rate));
        BufferedEQProcessor processor(5, latency);
        processor.start(bandsWithGains({0, 0, 0, 0, 0}), 0);
        EXPECT_EQ(processor.sampleRate(), rate);
        const std::optional<PipeWireNode> tap = waitForTap();
        if (!tap) {
            ADD_FAILURE() << "no tap";
            return figures;
        }

        const auto period = std::size_t(2 * rate), gap = std::size_t(0.01 * rate);
        Recording tone;
        tone.rate = unsigned(rate);
        tone.channels = 2;
        for (std::size_t i = 0; i < std::size_t(seconds * rate); ++i) {
            const bool silent = i >= period && i % period < gap;
            const auto v = silent ? 0.0f : float(0.25 * std::sin(2 * std::numbers::pi * 1000 * double(i) / rate));
            tone.samples.push_back(v);
            tone.samples.push_back(v);
        }
        const auto file = scratch("marked.wav");
        tone.write(file);

        ProbeRecorder atTap(seconds + 4, rate), atSpeakers(seconds + 4, rate);
        {
            auto tapProbe = probe("probe-tap", tap->id, atTap);
            auto speakersProbe = probe("probe-speakers", speakers, atSpeakers);
            registry->waitUntil([&] { return tapProbe->inputLinks() == 2 && speakersProbe->inputLinks() == 2; }, 2s);
            processor.ringSnapshot();
            auto player = play(file);
            for (int second = 0; !player->waitFor(1s); ++second) {
                const auto snapshot = processor.ringSnapshot();
                (second < 5 ? figures.startUnderruns : figures.underruns) += snapshot.underruns;
                if (second < 5) continue;
                figures.lowestRate = std::min(figures.lowestRate, snapshot.readRate);
                figures.highestRate = std::max(figures.highestRate, snapshot.readRate);
            }
            figures.underruns += processor.ringSnapshot().underruns;
            std::this_thread::sleep_for(500ms);
        }

        const auto atTapSamples = atTap.samples(), atSpeakersSamples = atSpeakers.samples();
        // A sink's monitor gives out a cycle one cycle after the sink played it; the tap's monitor,
        // read by the path and by the probe alike, adds nothing to the difference.
        const double monitorLag = double(atSpeakers.cycleFrames()) / rate;
        const auto firstAfter = [](const std::vector<float>& x, std::size_t from) {
            while (from < x.size() && std::fabs(x[from]) <= 0.05f) ++from;
            return from;
        };
        const std::size_t toneAtTap = onset(atTapSamples, 0.05f);
        std::vector<std::pair<std::size_t, std::size_t>> speakerGaps;
        for (const auto& stretch : quietStretches(atSpeakersSamples, 0.005f, 32))
            if (stretch.first > onset(atSpeakersSamples, 0.05f) && stretch.second < atSpeakersSamples.size())
                speakerGaps.push_back(stretch);
        std::vector<bool> paired(speakerGaps.size(), false);
        std::size_t lastGap = 0;
        for (const auto& [from, to] : quietStretches(atTapSamples, 1e-6f, gap / 2)) {
            if (from <= toneAtTap || to >= atTapSamples.size()) continue;
            const double atTapTime = atTap.timeOf(firstAfter(atTapSamples, to));
            const double expected = atTapTime + monitorLag + latency / 1000;
            std::optional<std::size_t> best;
            for (std::size_t k = 0; k < speakerGaps.size(); ++k) {
                const double t = atSpeakers.timeOf(speakerGaps[k].second);
                if (std::fabs(t - expected) < 0.1 &&
                    (!best ||
                     std::fabs(t - expected) < std::fabs(atSpeakers.timeOf(speakerGaps[*best].second) - expected)))
                    best = k;
            }
            if (!best) continue;
            paired[*best] = true;
            lastGap = speakerGaps[*best].first;
            if (from < toneAtTap + std::size_t(2 * rate)) continue; // the delay has 2 s to settle
            figures.delaysMs.push_back(
                (atSpeakers.timeOf(firstAfter(atSpeakersSamples, speakerGaps[*best].second)) - monitorLag - atTapTime) *
                1000);
        }
        for (std::size_t k = 0; k < speakerGaps.size(); ++k)
            if (!paired[k] && speakerGaps[k].first < lastGap) ++figures.silentCycles;
        const std::size_t settled = onset(atSpeakersSamples, 0.05f) + std::size_t(5 * rate);
        if (lastGap > settled + std::size_t(5 * rate))
            figures.pitchPercent =
                (toneFrequency(atSpeakersSamples, settled, lastGap, rate, 1000, speakerGaps) - 1000) / 10;

        processor.update(bands, outputGainDB);
        const ToneSequence sequence{sweep, kProbes.amplitude, kProbes.toneSeconds, kProbes.gapSeconds};
        sequence.at(unsigned(rate)).write(scratch("sweep.wav"));
        ProbeRecorder sweepAtSpeakers(double(sweep.size()) * (sequence.toneSeconds + sequence.gapSeconds) + 3, rate);
        {
            auto speakersProbe = probe("probe-sweep", speakers, sweepAtSpeakers);
            registry->waitUntil([&] { return speakersProbe->inputLinks() == 2; }, 2s);
            auto player = play(scratch("sweep.wav"));
            EXPECT_EQ(player->wait(), 0);
            std::this_thread::sleep_for(300ms);
        }
        const std::vector<double> levels = sequence.levelsDB(Recording{unsigned(rate), 1, sweepAtSpeakers.samples()});
        if (levels.empty()) {
            ADD_FAILURE() << "the sweep's recording is short";
            return figures;
        }
        for (std::size_t k = 0; k < sweep.size(); ++k)
            figures.responseDB.push_back(levels[k] - expectedGainDB(sweep[k], bands, outputGainDB, rate));
        processor.stop();
        return figures;
    }

    // Runs the main loop until `done` holds or `timeout` passes.
    bool runLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        // The condition is tested before the loop runs, so one that already holds returns at once,
        // and one that comes true in the last turn still counts.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            loop.runPending();
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::optional<std::string> savedTmp;
    DeterministicMainLoop loop;
    std::shared_ptr<PipeWireGraph> backend;
    // Declared before the registry that refers to it, so destruction in reverse order is right as
    // well.
    std::unique_ptr<PipeWireConnection> observer;
    std::unique_ptr<PipeWireRegistry> registry;
    uint32_t speakers = 0;
};

TEST_F(ProcessorSystemTest, TheSingleDevicePathHasTheComputedResponseAtTheCentresAndBetween) {
    const auto bands = bandsWithGains({6, -6, 4, -4, 3});
    TraceRecorder traces;
    SystemEQProcessor processor(5);
    processor.start(bands, -2);
    EXPECT_EQ(processor.sampleRate(), 48000.0);
    EXPECT_EQ(processor.outputDeviceName(), "Speakers");
    expectResponse(playTonesAndRecord("response"), bands, -2, 48000);
    processor.stop();
    // The first cycle's layout, written at the stop by this thread: nobody looked before.
    const std::vector<std::string> lines = traces.lines();
    const auto layout = [](const std::string& line) { return line.starts_with("IOProc layout — in 2 buf / 1 ch / "); };
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), layout), 1);
}

TEST_F(ProcessorSystemTest, BypassPassesTheInputAndSwitchingOffHandsTheStreamBackUntouched) {
    // Outlives the processor's block on purpose: the stream has to keep playing while the
    // equalizer is switched off, to show that it is handed back.
    std::unique_ptr<ChildProcess> player;
    std::optional<PipeWireNode> stream;
    {
        SystemEQProcessor processor(5);
        processor.start(bandsWithGains({0, 0, 0, 0, 0}), 0);
        // A flat equalizer should change nothing, so the tolerance is 0.05 dB in place of the
        // usual 0.3.
        expectResponse(playTonesAndRecord("bypass"), bandsWithGains({0, 0, 0, 0, 0}), 0, 48000, 0.05);

        player = play(makeTone("long.wav", 700, 12, -12));
        stream = PipeWireTestGraph::waitForStreamOf(*registry, player->pid());
        ASSERT_TRUE(stream);
        std::this_thread::sleep_for(500ms);
        // While the equalizer is on, a direct link would let the unprocessed stream be heard
        // beside the processed one.
        EXPECT_FALSE(PipeWireTestGraph::linked(*registry, stream->id, speakers));
        processor.stop();
    }
    EXPECT_TRUE(registry->waitUntil([&] { return !PipeWireTestGraph::anyTolvoNodeOrLink(*registry); }, 2s)) << "a node or link of ours is left";
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, stream->id, speakers));

    auto recorder = record(scratch("after.wav"));
    std::this_thread::sleep_for(1500ms);
    stopRecording(*recorder);
    const auto after = Recording::read(scratch("after.wav"));
    const auto steady = steadyPart(after.channel(0));
    ASSERT_GT(steady.size(), 24000u);
    // The tone was made at -12 dB, an amplitude of about 0.251. A second copy in phase would read
    // about 6 dB high, so this also shows that just one path is left.
    EXPECT_NEAR(levelDB(amplitudeAt(steady, 48000, 700), std::pow(10.0, -12.0 / 20)), 0.0, 0.1);
}

TEST_F(ProcessorSystemTest, AStreamStartedWhileOnIsEqualizedFromItsStart) {
    SystemEQProcessor processor(5);
    const auto bands = bandsWithGains({0, 0, 0, -12, 0});
    processor.start(bands, 0);
    auto recorder = record(scratch("late-speakers.wav"));
    std::this_thread::sleep_for(300ms);
    auto player = play(makeTone("late.wav", 2000, 2, -12));
    EXPECT_EQ(player->wait(), 0);
    stopRecording(*recorder);

    const auto left = Recording::read(scratch("late-speakers.wav")).channel(0);
    const std::size_t start = onset(left);
    ASSERT_LT(start + 9600, left.size()) << "nothing reached the speakers";
    // The levels add in decibels: with a gain of -12 dB at 2000 Hz the amplitude is 10^(-24/20),
    // about 0.063, against 0.25 for the tone unequalized.
    const double equalized = std::pow(10.0, (-12 + expectedGainDB(2000, bands, 0, 48000)) / 20);
    // The tone's abrupt end rings through the filters; only its start is in question here.
    std::size_t end = left.size();
    while (end > start && std::fabs(left[end - 1]) <= 1e-3f) --end;
    // Searches from 100 ms (4800 frames) after the onset to 100 ms before the end. The bound is
    // written as a sum because `end - 4800` would wrap around for a short recording.
    float loudest = 0;
    std::size_t where = 0;
    for (std::size_t i = start + 4800; i + 4800 < end; ++i) {
        if (std::fabs(left[i]) > loudest) {
            loudest = std::fabs(left[i]);
            where = i;
        }
    }
    // An unequalized stretch would stand about 12 dB above this level, far over the 0.5 dB
    // allowed.
    EXPECT_LT(levelDB(loudest, equalized), 0.5)
        << "the stream was heard unequalized more than 100 ms after its start (at " << (where - start) / 48 << " ms)";
    processor.stop();
}

TEST_F(ProcessorSystemTest, AForcedRateChangeAsksForARebuildThatRunsAtTheNewRate) {
    const auto bands = bandsWithGains({6, -6, 4, -4, 3});
    auto first = std::make_unique<SystemEQProcessor>(5);
    bool rebuild = false;
    // Only sets a flag, so the processor is not destroyed from inside its own callback; the test
    // replaces it once the loop has returned.
    first->onConfigurationChange = [&] { rebuild = true; };
    first->start(bands, 0);
    server().forceRate(44100);
    ASSERT_TRUE(runLoopUntil([&] { return rebuild; }, 3s)) << "no rebuild request after the rate change";
    // Gone before the second one starts, so two equalizers never share the graph.
    first.reset();

    SystemEQProcessor second(5);
    second.start(bands, 0);
    EXPECT_EQ(second.sampleRate(), 44100.0);
    expectResponse(playTonesAndRecord("rate"), bands, 0, 44100);
}

TEST_F(ProcessorSystemTest, TheEqualizerFollowsTheRateTheGraphRunsAtWithNothingForced) {
    const auto bands = bandsWithGains({6, -6, 4, -4, 3});
    SystemEQProcessor processor(5);
    int followed = 0;
    processor.onSampleRateChange = [&] { ++followed; };
    TraceRecorder traces;
    processor.start(bands, 0);
    processor.startMainLoopWork();
    EXPECT_EQ(processor.sampleRate(), 48000.0);
    // A player that finds the graph idle gives it its rate. Whether the graph was idle when the
    // player came is the server's timing, not ours: on a busy machine it may still run at the
    // default rate for the last recorder, and the player is then resampled; so a player is tried
    // again until the graph took its rate (the path following each change it made meanwhile).
    for (const unsigned rate : {44100U, 96000U}) {
        SCOPED_TRACE(rate);
        Recording recording;
        for (int attempt = 0; attempt < 3; ++attempt) {
            recording = playTonesAndRecord("rate-" + std::to_string(rate), rate);
            if (processor.sampleRate() == double(rate)) break;
            runLoopFor(2s);
        }
        EXPECT_EQ(processor.sampleRate(), double(rate));
        expectResponse(recording, bands, 0, rate);
        runLoopFor(1s);
    }
    // One call for each redesign, as the path traced them.
    const auto lines = traces.lines();
    EXPECT_EQ(followed, std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                  return line.starts_with("output running at ") && line.ends_with(" — equalizer redesigned");
              }));
    EXPECT_GE(followed, 2);
    processor.stop();
}

TEST_F(ProcessorSystemTest, TheBufferedPathLetsTheGraphSleepWhileNothingPlaysAndWakesWithAPlayer) {
    BufferedEQProcessor processor(5, 125);
    processor.start(bandsWithGains({0, 0, 0, 0, 0}), 0);
    const auto speakersRun = [&] { return registry->node(speakers)->running; };
    runLoopUntil(speakersRun, 1s); // the path's first cycles
    EXPECT_TRUE(runLoopUntil([&] { return !speakersRun(); }, 5s)) << "the path keeps the speakers running";
    runLoopFor(1s);
    EXPECT_FALSE(speakersRun()) << "woken by nothing";
    auto player = play(makeTone("wake.wav", 1000, 1));
    EXPECT_TRUE(runLoopUntil([&] { return processor.ringSnapshot().peak > 0.1f; }, 3s)) << "the tone did not come";
    player->wait();
    processor.stop();
}

TEST_F(ProcessorSystemTest, TheBufferedPathFollowsTheRateAPlayerGivesTheGraph) {
    // As the single-device path: a player that finds the graph idle gives it its rate, and the path
    // then streams and equalizes at that rate, to the top of the band. Tried again while the graph
    // had not taken the player's rate.
    const auto bands = bandsWithGains({6, -6, 4, -4, 3});
    const ToneSequence treble{{1000, 8000, 12000, 16000, 20000}, 0.1, 1.2, 0.3};
    BufferedEQProcessor processor(5, 125);
    TraceRecorder traces;
    processor.start(bands, 0);
    EXPECT_EQ(processor.sampleRate(), 48000.0);
    Recording recording;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The path sleeps after 2 s of silence, and the session manager suspends the idle graph
        // 5 s later: the graph takes a new rate only from there.
        runLoopFor(8s);
        recording = playTonesAndRecord("buffered-rate", 44100, treble);
        if (processor.sampleRate() == 44100.0) break;
    }
    EXPECT_EQ(processor.sampleRate(), 44100.0);
    expectResponse(recording, bands, 0, 44100, 0.3, treble);
    const auto lines = traces.lines();
    EXPECT_GE(std::count(lines.begin(), lines.end(), "output running at 44100.0 Hz — equalizer redesigned"), 1);
    processor.stop();
}

// The goals for the buffered path, with the two clocks the same: the response of the formula to
// the top of the band, the pitch right, the delay that set and steady, and no dropout.
void expectBufferedPathGoals(const BufferedPathFigures& f, double latency, const std::vector<double>& sweep) {
    // The tolerance of 0.001 percent is 0.01 Hz at 1 kHz.
    EXPECT_NEAR(f.pitchPercent, 0.0, 0.001);
    // Has to stay an ASSERT and come first, since the smallest and largest delays are dereferenced
    // below.
    ASSERT_GE(f.delaysMs.size(), 5u) << "too few gaps found at both monitors";
    const auto [lowest, highest] = std::minmax_element(f.delaysMs.begin(), f.delaysMs.end());
    EXPECT_NEAR(*lowest, latency, 2.0);
    EXPECT_NEAR(*highest, latency, 2.0);
    // Tighter than the two bounds above, which alone would let the delay move by 4 ms.
    EXPECT_LE(*highest - *lowest, 1.0) << "the delay wandered";
    EXPECT_EQ(f.underruns, 0);
    EXPECT_EQ(f.silentCycles, 0) << "silence reached the speakers outside the tone's gaps";
    ASSERT_EQ(f.responseDB.size(), sweep.size());
    for (std::size_t k = 0; k < sweep.size(); ++k)
        EXPECT_NEAR(f.responseDB[k], 0.0, sweep[k] <= 16000 ? 0.1 : 0.5) << "at " << sweep[k] << " Hz";
}

void recordBufferedPathFigures(const BufferedPathFigures& f) {
    const auto [lowest, highest] = std::minmax_element(f.delaysMs.begin(), f.delaysMs.end());
    if (f.delaysMs.empty()) return;
    ::testing::Test::RecordProperty("pitch_percent", std::to_string(f.pitchPercent));
    ::testing::Test::RecordProperty("delay_ms", std::to_string(*lowest) + " .. " + std::to_string(*highest));
    ::testing::Test::RecordProperty("underruns_at_start", std::to_string(f.startUnderruns));
    ::testing::Test::RecordProperty("read_rate_ppm", std::to_string((f.lowestRate - 1) * 1e6) + " .. " +
                                                         std::to_string((f.highestRate - 1) * 1e6));
}

// Reaches 20 kHz, which still lies below half of 44100 Hz, so the same sweep serves both rates.
const std::vector<double> kSweep{20, 30, 60, 125, 250, 500, 1000, 2000, 4000, 8000, 11300, 16000, 20000};

TEST_F(ProcessorSystemTest, TheBufferedPathKeepsPitchDelayAndTrebleForAMinute) {
    // In 65 s the gaps fall at 2, 4, up to 64 s; those from 6 s on count, which gives up to 30
    // delays.
    const auto figures = measureBufferedPath(48000, 125, 65, bandsWithGains({6, -6, 4, -4, 3}), -2, kSweep);
    // Recorded before the goals are checked, so the figures are in the test's report even when a
    // goal is missed.
    recordBufferedPathFigures(figures);
    expectBufferedPathGoals(figures, 125, kSweep);
}

TEST_F(ProcessorSystemTest, TheBufferedPathKeepsThemAt44100WithAShortBuffer) {
    // With 20 s of tone the counted gaps are those from 6 to 18 s, 7 in all, still above the 5 the
    // goals ask for.
    const auto figures = measureBufferedPath(44100, 50, 20, bandsWithGains({6, -6, 4, -4, 3}), -2, kSweep);
    recordBufferedPathFigures(figures);
    expectBufferedPathGoals(figures, 50, kSweep);
}

TEST_F(ProcessorSystemTest, TestModeTapsOnlyTheChosenApplication) {
    // The server names a client's binary after the executable file, so the chosen player is a copy.
    const auto chosenBinary = scratch("tolvo-chosen-player");
    std::filesystem::copy_file("/usr/bin/pw-cat", chosenBinary);
    ChildProcess chosen({chosenBinary.string(), "--playback", makeTone("chosen.wav", 2000, 10, -12).string()});
    auto other = play(makeTone("other.wav", 8000, 10, -12));
    const auto chosenStream = PipeWireTestGraph::waitForStreamOf(*registry, chosen.pid());
    const auto otherStream = PipeWireTestGraph::waitForStreamOf(*registry, other->pid());
    ASSERT_TRUE(chosenStream && otherStream);

    // Set before the processor is built and started, while both players are already running.
    setenv("TOLVO_TAP_ONLY_BUNDLE_ID", "tolvo-chosen-player", 1);
    // Both tones lie where the gain is cut, so the one at 8000 Hz keeps its level only if its
    // stream bypasses the equalizer.
    const auto bands = bandsWithGains({0, 0, 0, -12, -12});
    SystemEQProcessor processor(5);
    processor.start(bands, 0);
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, chosenStream->id, speakers, false));
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, otherStream->id, speakers));

    auto recorder = record(scratch("mode.wav"));
    std::this_thread::sleep_for(3s);
    stopRecording(*recorder);
    const auto steady = steadyPart(Recording::read(scratch("mode.wav")).channel(0));
    ASSERT_GT(steady.size(), 48000u);
    const double input = std::pow(10.0, -12.0 / 20);
    // Both tones are in the same recording; measuring the amplitude at each frequency tells the
    // two applications apart.
    EXPECT_NEAR(levelDB(amplitudeAt(steady, 48000, 2000), input), expectedGainDB(2000, bands, 0, 48000), 0.3);
    EXPECT_NEAR(levelDB(amplitudeAt(steady, 48000, 8000), input), 0.0, 0.1) << "the other application was tapped";
    processor.stop();
}

TEST_F(ProcessorSystemTest, AnExcludedApplicationStaysOnTheSpeakersWhileAnotherIsEqualizedAndAChangeAppliesAtOnce) {
    const auto bands = bandsWithGains({0, 0, 0, -12, -12});
    const double input = std::pow(10.0, -12.0 / 20);
    auto other = play(makeTone("other.wav", 8000, 30, -12));
    const auto otherStream = PipeWireTestGraph::waitForStreamOf(*registry, other->pid());
    ASSERT_TRUE(otherStream);

    SystemEQProcessor processor(5);
    processor.excludeApplications({"tolvo-left-alone"});
    processor.start(bands, 0);
    const std::optional<PipeWireNode> tap = waitForTap();
    ASSERT_TRUE(tap);
    ASSERT_TRUE(PipeWireTestGraph::waitForLinked(*registry, otherStream->id, tap->id));

    // Started after the tap, under the binary's name the server reports.
    const auto binary = scratch("tolvo-left-alone");
    std::filesystem::copy_file("/usr/bin/pw-cat", binary);
    ChildProcess excluded({binary.string(), "--playback", makeTone("excluded.wav", 2000, 30, -12).string()});
    const auto excludedStream = PipeWireTestGraph::waitForStreamOf(*registry, excluded.pid());
    ASSERT_TRUE(excludedStream);
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, excludedStream->id, speakers));
    EXPECT_FALSE(PipeWireTestGraph::linked(*registry, excludedStream->id, tap->id));
    EXPECT_TRUE(PipeWireTestGraph::linked(*registry, otherStream->id, tap->id));
    EXPECT_FALSE(PipeWireTestGraph::linked(*registry, otherStream->id, speakers));
    const std::vector<std::string> playing = AudioActivity::outputApplications();
    EXPECT_NE(std::find(playing.begin(), playing.end(), "tolvo-left-alone"), playing.end());
    EXPECT_NE(std::find(playing.begin(), playing.end(), "pw-cat"), playing.end());

    // Left alone, included, left alone again, all while both play: the other application is heard
    // equalized all along.
    auto recorder = record(scratch("changes.wav"));
    std::this_thread::sleep_for(2s);
    processor.excludeApplications({});
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, excludedStream->id, speakers, false));
    std::this_thread::sleep_for(2s);
    processor.excludeApplications({"tolvo-left-alone"});
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, excludedStream->id, speakers));
    std::this_thread::sleep_for(2500ms);
    stopRecording(*recorder);
    processor.stop();

    const auto left = Recording::read(scratch("changes.wav")).channel(0);
    const std::size_t start = onset(left);
    ASSERT_GT(left.size(), start + 6 * 48000 - 4800) << "the recording is short";
    const auto part = [&](double from, double to) {
        return std::vector<float>(left.begin() + std::ptrdiff_t(start + std::size_t(from * 48000)),
                                  left.begin() + std::ptrdiff_t(start + std::size_t(to * 48000)));
    };
    const double equalized2k = expectedGainDB(2000, bands, 0, 48000);
    const double equalized8k = expectedGainDB(8000, bands, 0, 48000);
    EXPECT_NEAR(levelDB(amplitudeAt(part(0.5, 1.8), 48000, 2000), input), 0.0, 0.3) << "left alone";
    EXPECT_NEAR(levelDB(amplitudeAt(part(3.0, 3.8), 48000, 2000), input), equalized2k, 0.5) << "included";
    EXPECT_NEAR(levelDB(amplitudeAt(part(5.0, 5.8), 48000, 2000), input), 0.0, 0.3) << "left alone again";
    // The moved application's longest hole, in 5 ms windows, through both changes.
    double hole = 0, longestHole = 0;
    for (double at = 0.1; at + 0.005 < 5.9; at += 0.005) {
        const bool silent = levelDB(amplitudeAt(part(at, at + 0.005), 48000, 2000), input) < -40;
        hole = silent ? hole + 0.005 : 0;
        longestHole = std::max(longestHole, hole);
    }
    RecordProperty("moved_application_hole_ms", std::to_string(longestHole * 1000));
    EXPECT_LT(longestHole, 0.02) << "the moved application went silent";
    // 20 ms windows through both changes: never the other application's unequalized level, and no
    // hole in it.
    double worst = 0;
    for (double at = 0.1; at + 0.02 < 5.9; at += 0.02) {
        const double level = levelDB(amplitudeAt(part(at, at + 0.02), 48000, 8000), input);
        worst = std::max(worst, std::fabs(level - equalized8k));
        ASSERT_NEAR(level, equalized8k, 3.0) << "the other application at " << at << " s";
    }
    RecordProperty("other_application_worst_deviation_db", std::to_string(worst));
}

// A player stopped mid-sound, killed or asked to quit, and another started at once: from its first
// sound on, the new one is heard with no silent stretch over 20 ms.
TEST_F(ProcessorSystemTest, AStreamStartedRightAfterAStoppedOnePlaysWithoutAHole) {
    SystemEQProcessor processor(5);
    processor.start(bandsWithGains({0, 0, 0, 0, 0}), 0);
    ASSERT_TRUE(waitForTap());
    const auto first = makeTone("first.wav", 1000, 10, -12);
    const auto second = makeTone("second.wav", 2000, 10, -12);
    std::ostringstream holes;
    int holed = 0, round = 0;
    for (const int stop : {SIGKILL, SIGTERM, SIGKILL, SIGTERM}) {
        const auto file = scratch("stopped-" + std::to_string(round++) + ".wav");
        auto recorder = record(file);
        std::this_thread::sleep_for(300ms);
        auto player = play(first);
        std::this_thread::sleep_for(700ms);
        player->signal(stop);
        player->wait();
        auto next = play(second);
        std::this_thread::sleep_for(1200ms);
        stopRecording(*recorder);
        next.reset();

        // The new player's sound begins where the silence after the first one's ends.
        const auto left = Recording::read(file).channel(0);
        const std::size_t start = onset(left);
        const auto quiet = quietStretches(left, 1e-3f, 48);
        const auto between = std::find_if(quiet.begin(), quiet.end(), [&](const auto& q) { return q.first > start; });
        ASSERT_NE(between, quiet.end()) << "no silence between the players";
        ASSERT_LT(between->second + 24000, left.size()) << "the second player was hardly heard";
        std::size_t longest = 0;
        for (auto q = std::next(between); q != quiet.end(); ++q) longest = std::max(longest, q->second - q->first);
        holes << (stop == SIGKILL ? "killed: " : "quit: ") << longest / 48 << " ms; ";
        if (longest > 960) ++holed;
    }
    RecordProperty("longest_silence_after_the_new_start", holes.str());
    EXPECT_EQ(holed, 0) << holes.str();
    processor.stop();
}
