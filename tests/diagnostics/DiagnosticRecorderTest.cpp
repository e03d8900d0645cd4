#include "diagnostics/DiagnosticRecorder.h"

#include "diagnostics/EQLog.h"
#include "runtime/FileSizeLimit.h"
#include "runtime/Clock.h"
#include "runtime/DeterministicMainLoop.h"
#include "AllocationCounter.h"
#include "FileContents.h"
#include "ScratchDirectory.h"
#include "TraceRecorder.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace tolvo;
using namespace std::chrono_literals;

using tolvo::test::readFile;

namespace {

// 2025-03-14 09:26:53 UTC
const Clock::WallTime kEventTime =
    std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + 9h + 26min + 53s;
// kEventTime as file names spell it, with hyphens in the time where the context file has colons.
// The two constants must be changed together.
const std::string kStamp = "2025-03-14T09-26-53Z";
// Ends without a newline, because the context file is expected to end with exactly this text.
const std::string kExtra = "Architecture: single-device\nOutput device: Speakers\nSample rate: 48000.0 Hz";

// Reads the samples back, interleaved, from behind the 44-byte header, which it does not check;
// the header has a test of its own. A file of 124 bytes gives (124 - 44) / 4 = 20 floats, or 10
// stereo frames.
std::vector<float> wavSamples(const fs::path& path) {
    const std::string bytes = readFile(path);
    // The size is unsigned, so subtracting 44 from a smaller one would wrap round to a huge count.
    std::vector<float> samples(bytes.size() < 44 ? 0 : (bytes.size() - 44) / 4);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 4);
    return samples;
}

// A set makes the comparison independent of the order in which the directory is listed. Names
// starting with a dot are included, so a forgotten partial file shows up. A missing directory
// throws.
std::set<std::string> namesIn(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
    return names;
}

// Frame n of the raw signal is (n + 0.5, -(n + 0.5)); the processed signal is the raw one doubled,
// so order and the pairing of the two rings both show.
struct Signal {
    std::vector<float> raw, processed;
    void append(std::size_t frames) {
        for (std::size_t i = 0; i < frames; ++i) {
            const float value = static_cast<float>(raw.size() / 2) + 0.5f;
            raw.insert(raw.end(), {value, -value});
            processed.insert(processed.end(), {2 * value, -2 * value});
        }
    }
    // Appends and pushes `frames` new frames, interleaved or as two planar channels of each signal.
    void push(DiagnosticRecorder& recorder, std::size_t frames, bool planar = false) {
        const std::size_t from = raw.size();
        append(frames);
        if (!planar) return recorder.push(raw.data() + from, processed.data() + from, frames);
        std::vector<float> planes[4];
        for (std::size_t f = 0; f < frames; ++f) {
            for (int c = 0; c < 2; ++c) {
                planes[c].push_back(raw[from + 2 * f + c]);
                planes[2 + c].push_back(processed[from + 2 * f + c]);
            }
        }
        recorder.pushPlanar(planes[0].data(), planes[1].data(), planes[2].data(), planes[3].data(), frames);
    }
    std::vector<float> lastRaw(std::size_t frames) const { return {raw.end() - static_cast<std::ptrdiff_t>(2 * frames), raw.end()}; }
    std::vector<float> lastProcessed(std::size_t frames) const {
        return {processed.end() - static_cast<std::ptrdiff_t>(2 * frames), processed.end()};
    }
};

// Each test writes below a scratch directory of its own (also its TMPDIR) and records the traces.
class DiagnosticRecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch.exportAs("TMPDIR");
        scratch.exportAs("XDG_CACHE_HOME", "cache");
    }

    std::vector<std::string> tracesSoFar() const { return traces.lines(); }

    // A complete event "name-{raw.wav,processed.wav,context.txt}" last modified `age` ago.
    void makeEvent(const fs::path& directory, const std::string& name, std::chrono::minutes age,
                   std::size_t bytesPerFile = 1) {
        for (const char* suffix : {"-raw.wav", "-processed.wav", "-context.txt"}) {
            const fs::path path = directory / (name + suffix);
            std::ofstream(path) << std::string(bytesPerFile, 'x');
            fs::last_write_time(path, fs::file_time_type::clock::now() - age);
        }
    }

    test::ScratchDirectory scratch{"diagrec"};
    test::TraceRecorder traces;
};

} // namespace

TEST_F(DiagnosticRecorderTest, AnEventHoldsExactlyThePushedFramesWithItsContext) {
    ManualClock clock(kEventTime);
    ScopedClock installed(clock);
    const auto recorder = DiagnosticRecorder::create(12, 2, 48000);
    Signal signal;
    signal.push(*recorder, 60);
    recorder->push(nullptr, nullptr, 0);
    signal.push(*recorder, 40);

    const fs::path directory = scratch / "nested" / "events";
    const auto files = recorder->markEvent("chunk", directory, kExtra);
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(files->raw, directory / (kStamp + "-chunk-raw.wav"));
    EXPECT_EQ(files->processed, directory / (kStamp + "-chunk-processed.wav"));
    EXPECT_EQ(files->context, directory / (kStamp + "-chunk-context.txt"));
    EXPECT_EQ(namesIn(directory), (std::set<std::string>{kStamp + "-chunk-raw.wav", kStamp + "-chunk-processed.wav",
                                                          kStamp + "-chunk-context.txt"}));
    EXPECT_EQ(fs::status(directory).permissions() & fs::perms::all, fs::perms::owner_all) << "others may look in";

    EXPECT_EQ(fs::file_size(files->raw), 44u + 100 * 2 * 4);
    EXPECT_EQ(wavSamples(files->raw), signal.raw);
    EXPECT_EQ(wavSamples(files->processed), signal.processed);
    EXPECT_EQ(readFile(files->context), "Event: chunk\n"
                                        "Time: 2025-03-14 09:26:53 +0000\n"
                                        "Captured: 0.0 s (100 frames)\n" +
                                            kExtra);
    EXPECT_EQ(tracesSoFar(), std::vector<std::string>{"diagnostic event 'chunk' captured -> " + kStamp + "-chunk-raw.wav"});
}

// An empty push does not count as captured sound. Having nothing to write is not a failure either,
// so no trace is left and the folder is not even made.
TEST_F(DiagnosticRecorderTest, NothingPushedMeansNoEventNoFilesNoTrace) {
    const auto recorder = DiagnosticRecorder::create(12, 2, 48000);
    recorder->push(nullptr, nullptr, 0);
    EXPECT_FALSE(recorder->markEvent("chunk", scratch / "events", kExtra).has_value());
    EXPECT_FALSE(fs::exists(scratch / "events"));
    EXPECT_TRUE(tracesSoFar().empty());
}

TEST_F(DiagnosticRecorderTest, AFullRingKeepsTheLastCapacityFramesOldestFirst) {
    // 0.001 s at 48000 Hz: a ring of 48 frames.
    const std::vector<std::vector<std::size_t>> pushPatterns = {
        {30, 30, 30}, {48}, {47, 1, 5}, {100}, {20, 0, 200, 0, 3}, {48, 48, 13},
    };
    for (std::size_t i = 0; i < 2 * pushPatterns.size(); ++i) {
        const bool planar = i >= pushPatterns.size();
        SCOPED_TRACE(std::to_string(i % pushPatterns.size()) + (planar ? " planar" : " interleaved"));
        const auto recorder = DiagnosticRecorder::create(0.001, 2, 48000);
        Signal signal;
        for (const std::size_t frames : pushPatterns[i % pushPatterns.size()]) signal.push(*recorder, frames, planar);
        const auto files = recorder->markEvent("chunk", scratch / std::to_string(i), "");
        ASSERT_TRUE(files.has_value());
        EXPECT_EQ(wavSamples(files->raw), signal.lastRaw(48));
        EXPECT_EQ(wavSamples(files->processed), signal.lastProcessed(48));
        EXPECT_TRUE(readFile(files->context).ends_with("Captured: 0.0 s (48 frames)\n"));
    }
}

TEST_F(DiagnosticRecorderTest, TheWavHeaderDescribesLittleEndianFloatAudio) {
    const auto recorder = DiagnosticRecorder::create(12, 2, 48000);
    Signal signal;
    signal.push(*recorder, 10);
    const auto files = recorder->markEvent("chunk", scratch.path(), "");
    ASSERT_TRUE(files.has_value());

    const std::string bytes = readFile(files->raw);
    // 44 bytes of header and 10 frames of 2 channels at 4 bytes each. It is an ASSERT because the
    // comparisons below read into these bytes.
    ASSERT_EQ(bytes.size(), 124u);
    const unsigned char expected[44] = {
        'R', 'I', 'F', 'F', 116, 0, 0, 0,                  // RIFF size = data size + 36
        'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, // fmt chunk of 16 bytes
        3, 0, 2, 0,                                          // IEEE float, 2 channels
        0x80, 0xBB, 0, 0,                                    // 48000 Hz
        0x00, 0xDC, 0x05, 0,                                 // 384000 bytes per second
        8, 0, 32, 0,                                         // block align 8, 32 bits
        'd', 'a', 't', 'a', 80, 0, 0, 0,                     // 80 bytes of samples
    };
    EXPECT_EQ(std::memcmp(bytes.data(), expected, sizeof expected), 0);
    // Spelled out in bytes because wavSamples() copies floats in the machine's own order and would
    // not notice a swapped one.
    const unsigned char firstSample[4] = {0x00, 0x00, 0x00, 0x3F}; // 0.5f
    EXPECT_EQ(std::memcmp(bytes.data() + 44, firstSample, 4), 0);
}

TEST_F(DiagnosticRecorderTest, AnUnusableDirectoryIsTracedAndTheRecorderCarriesOn) {
    // A path that goes on below a plain file cannot be created, whatever the user's rights, so
    // this failure also happens for root.
    std::ofstream(scratch / "plain-file") << "not a directory";
    const auto recorder = DiagnosticRecorder::create(12, 2, 48000);
    Signal signal;
    signal.push(*recorder, 100);

    EXPECT_FALSE(recorder->markEvent("chunk", scratch / "plain-file" / "events", kExtra).has_value());
    EXPECT_EQ(tracesSoFar(), std::vector<std::string>{"diagnostic capture failed: Not a directory"});

    // The failed event must not have used up the ring: the next one holds the first 100 frames and
    // these 10.
    signal.push(*recorder, 10);
    const auto files = recorder->markEvent("chunk", scratch / "events", kExtra);
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(wavSamples(files->raw), signal.raw);
    EXPECT_EQ(wavSamples(files->processed), signal.processed);
}

TEST_F(DiagnosticRecorderTest, WhatIsPlantedUnderAnEventsNamesIsReplacedNeverFollowed) {
    // A fixed time makes the event's file names known in advance, so the obstacles can be planted
    // under exactly those names.
    ManualClock clock(kEventTime);
    ScopedClock installed(clock);
    const fs::path victim = scratch / "victim.txt";
    std::ofstream(victim) << "keep";
    const fs::path events = scratch / "events";
    fs::create_directories(events);
    fs::create_symlink(victim, events / (kStamp + "-chunk-raw.wav"));
    // Opening a pipe for writing normally blocks until a reader appears, so a recorder that opened
    // this name would hang.
    ASSERT_EQ(mkfifo((events / (kStamp + "-chunk-processed.wav")).c_str(), 0600), 0);
    // The hidden name under which the context file is written before it gets its final one.
    fs::create_symlink(victim, events / ("." + kStamp + "-chunk-context.txt.partial"));

    const auto recorder = DiagnosticRecorder::create(12, 2, 48000);
    Signal signal;
    signal.push(*recorder, 10);
    const auto files = recorder->markEvent("chunk", events, "");
    ASSERT_TRUE(files.has_value());
    // Unchanged text shows that neither link was written through.
    EXPECT_EQ(readFile(victim), "keep");
    // symlink_status() looks at the entry itself; plain status() would follow a link to a regular
    // file and pass.
    for (const fs::path& file : {files->raw, files->processed, files->context})
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
    EXPECT_EQ(wavSamples(files->processed), signal.processed);
    // Just the three final files, so the planted partial link is gone too.
    EXPECT_EQ(namesIn(events).size(), 3u);
}

TEST_F(DiagnosticRecorderTest, AnEventFolderThatIsALinkAPipeOrSomeoneElsesIsRefused) {
    const fs::path victim = scratch / "victim";
    fs::create_directories(victim);
    struct Planted {
        const char* name;
        // Puts the obstacle at the path where the event folder is expected.
        std::function<void(const fs::path&)> plant;
        const char* error;
        bool needsRoot; // making a folder owned by someone else
    };
    const Planted cases[] = {
        {"link", [&](const fs::path& events) { fs::create_directory_symlink(victim, events); }, "Not a directory",
         false},
        {"fifo", [](const fs::path& events) { ASSERT_EQ(mkfifo(events.c_str(), 0600), 0); }, "Not a directory", false},
        {"someone else's",
         [](const fs::path& events) {
             fs::create_directory(events);
             // Open to everyone, so the refusal has to rest on who owns the folder and not on its
             // permission bits.
             fs::permissions(events, fs::perms::all);
             ASSERT_EQ(chown(events.c_str(), 65534, 65534), 0);
         },
         "Operation not permitted", true},
    };
    const auto recorder = DiagnosticRecorder::create(12, 2, 48000);
    Signal signal;
    signal.push(*recorder, 10);
    for (const Planted& planted : cases) {
        SCOPED_TRACE(planted.name);
        // Giving a folder to another owner takes root, so other users skip this case.
        if (planted.needsRoot && geteuid() != 0) continue;
        const fs::path events = scratch / "events";
        planted.plant(events);
        // Each case expects exactly two traces, one for each spelling of the path, so those of the
        // case before must go.
        traces.clear();
        for (const fs::path& given : {events, events / ""}) // with a trailing slash, a link would be followed
            EXPECT_FALSE(recorder->markEvent("chunk", given, "").has_value());
        EXPECT_EQ(tracesSoFar(), std::vector<std::string>(2, std::string("diagnostic capture failed: ") + planted.error));
        EXPECT_TRUE(fs::is_empty(victim));
        // True only for the folder with the foreign owner; the link does not count, as
        // symlink_status() does not follow it.
        if (fs::is_directory(fs::symlink_status(events))) {
            EXPECT_TRUE(fs::is_empty(events));
        }
        // Removes a link itself and not what it points to, which frees the path for the next case.
        fs::remove_all(events);
    }
}

TEST_F(DiagnosticRecorderTest, AWriteRefusedMidwayLeavesNothingAndTheNextEventIsWritten) {
    const fs::path events = scratch / "events";
    const auto recorder = DiagnosticRecorder::create(1, 2, 48000); // WAV files of 384044 bytes
    Signal signal;
    signal.push(*recorder, 48000);

    // The disk fills halfway through the first WAV file (the kernel's file size limit plays it).
    struct sigaction ignore {}, previous {};
    // By default this signal ends the process. Ignored, it lets the write fail with an error the
    // recorder can report.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
    // again. 200000 bytes falls among the samples of the 384044-byte file.
    small.rlim_cur = 200000;
    setrlimit(RLIMIT_FSIZE, &small);
    const auto refused = recorder->markEvent("chunk", events, kExtra);
    // Put back before any check, so that nothing but markEvent() writes under the small limit, and
    // before the signal's old action returns.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(tracesSoFar(), std::vector<std::string>{"diagnostic capture failed: File too large"});
    // The folder itself stays; only its contents must be gone. The name is looked up only when the
    // check fails, and then there is one.
    EXPECT_TRUE(fs::is_empty(events)) << *namesIn(events).begin();

    const auto written = recorder->markEvent("chunk", events, kExtra);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(wavSamples(written->raw), signal.raw);
    EXPECT_EQ(namesIn(events).size(), 3u);
}

TEST_F(DiagnosticRecorderTest, PushIsAllocationFreeFromItsFirstCallWhileEventsAreWritten) {
    const auto recorder = DiagnosticRecorder::create(0.001, 2, 48000);
    Signal signal;
    signal.append(300);
    std::atomic<bool> stop{false};
    std::atomic<int> events{0};
    std::thread marker([&] {
        while (!stop.load())
            if (recorder->markEvent("chunk", scratch / "events", "")) ++events;
    });

    {
        test::ScopedAllocationCheck check;
        for (int round = 0; round < 20 || events.load() < 3; ++round) {
            std::size_t offset = 0;
            for (const std::size_t frames : {10, 0, 47, 100, 1}) { // within, wrapping, beyond the ring
                recorder->push(signal.raw.data() + 2 * offset, signal.processed.data() + 2 * offset, frames);
                offset += frames;
            }
        }
        EXPECT_EQ(check.allocations(), 0u);
    }
    stop = true;
    marker.join();
}

// The audio thread's frame n carries n modulo 2^24 (exact in a float) in its left sample, minus that
// in its right, and twice both in the processed signal: every sample tells where it came from.
TEST_F(DiagnosticRecorderTest, EventsMarkedWhileTheAudioThreadPushesWithoutPauseAreUnbrokenStretches) {
    constexpr std::uint32_t kWrap = 1u << 24;
    const auto recorder = DiagnosticRecorder::create(0.25, 2, 48000); // 12000 frames: slices, and a wrap
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> pushed{0};
    std::thread audio([&] {
        std::vector<float> raw(2 * 1000), processed(2 * 1000);
        std::uint32_t next = 0;
        for (std::size_t frames = 1; !stop.load(std::memory_order_relaxed); frames = frames % 900 + 97) {
            for (std::size_t f = 0; f < frames; ++f, next = (next + 1) % kWrap) {
                const auto value = static_cast<float>(next);
                raw[2 * f] = value;
                raw[2 * f + 1] = -value;
                processed[2 * f] = 2 * value;
                processed[2 * f + 1] = -2 * value;
            }
            recorder->push(raw.data(), processed.data(), frames);
            pushed.fetch_add(frames, std::memory_order_relaxed);
        }
    });
    while (pushed.load(std::memory_order_relaxed) < 12000) std::this_thread::yield();

    int written = 0;
    for (int event = 0; event < 40; ++event) {
        SCOPED_TRACE(event);
        const auto files = recorder->markEvent("chunk", scratch / std::to_string(event), "");
        if (!files) continue; // the whole ring was overwritten while it was copied
        ++written;
        const auto raw = wavSamples(files->raw), processed = wavSamples(files->processed);
        const std::size_t frames = raw.size() / 2;
        ASSERT_EQ(processed.size(), raw.size());
        ASSERT_TRUE(frames >= 1 && frames <= 12000) << frames;
        EXPECT_TRUE(readFile(files->context).ends_with("(" + std::to_string(frames) + " frames)\n"));
        std::size_t broken = frames;
        for (std::size_t f = 0; f < frames && broken == frames; ++f) {
            const float left = raw[2 * f];
            const bool intact = raw[2 * f + 1] == -left && processed[2 * f] == 2 * left && processed[2 * f + 1] == -2 * left;
            const bool follows = f == 0 || static_cast<std::uint32_t>(left) == (static_cast<std::uint32_t>(raw[2 * f - 2]) + 1) % kWrap;
            if (!intact || !follows) broken = f;
        }
        EXPECT_EQ(broken, frames) << "of " << frames << " frames";
    }
    stop = true;
    audio.join();
    EXPECT_GT(written, 0);
}

TEST_F(DiagnosticRecorderTest, ContinuousCaptureWritesAChunkEveryPeriodUntilStopped) {
    DeterministicMainLoop loop;
    loop.clock().setWall(kEventTime - 60s);
    const auto directory = EQLog::diagnosticsDirectory();
    ASSERT_TRUE(directory.has_value());
    const fs::path events = scratch / "cache" / "tolvo" / "diagnostics";

    const auto recorder = DiagnosticRecorder::create(12, 2, 48000);
    Signal signal;
    signal.push(*recorder, 100);
    int contexts = 0;
    recorder->startContinuousCapture(directory, 60, 20, [&] {
        EXPECT_TRUE(loop.isMainThread());
        ++contexts;
        return kExtra;
    });
    recorder->startContinuousCapture(directory, 60, 20, [&] { // replaces the first timer
        ++contexts;
        return kExtra;
    });
    EXPECT_EQ(loop.timerCount(), 1u);

    loop.advance(59s);
    recorder->flushPendingWork();
    EXPECT_FALSE(fs::exists(events));

    loop.advance(1s);
    recorder->flushPendingWork();
    EXPECT_EQ(contexts, 1);
    EXPECT_EQ(namesIn(events), (std::set<std::string>{kStamp + "-chunk-raw.wav", kStamp + "-chunk-processed.wav",
                                                       kStamp + "-chunk-context.txt"}));
    EXPECT_TRUE(readFile(events / (kStamp + "-chunk-context.txt")).ends_with(kExtra));

    // The directory may vanish between ticks; the next one makes it again.
    fs::remove_all(events);
    signal.push(*recorder, 10);
    loop.advance(60s);
    recorder->flushPendingWork();
    EXPECT_EQ(namesIn(events).size(), 3u);

    recorder->stopContinuousCapture();
    EXPECT_EQ(loop.timerCount(), 0u);
    loop.advance(300s);
    recorder->flushPendingWork();
    EXPECT_EQ(contexts, 2);
    EXPECT_EQ(namesIn(events).size(), 3u);
}

TEST_F(DiagnosticRecorderTest, ATickWithNothingPushedSinceTheLastChunkWrittenWritesNothing) {
    DeterministicMainLoop loop;
    const fs::path events = scratch / "events";
    const auto recorder = DiagnosticRecorder::create(12, 2, 48000);
    Signal signal;
    signal.push(*recorder, 100);
    recorder->startContinuousCapture(events, 60, 20, [] { return kExtra; });

    // A chunk that could not be written is written at the next tick, pushed to or not.
    std::ofstream(events) << "not a folder";
    loop.advance(60s);
    recorder->flushPendingWork();
    ASSERT_TRUE(fs::is_regular_file(events));
    fs::remove(events);
    loop.advance(60s);
    recorder->flushPendingWork();
    EXPECT_EQ(namesIn(events).size(), 3u);

    // Idle: not a file, not even the folder.
    fs::remove_all(events);
    loop.advance(180s);
    recorder->flushPendingWork();
    EXPECT_FALSE(fs::exists(events));

    // One push is enough for the next tick to write the whole ring again.
    signal.push(*recorder, 1);
    loop.advance(60s);
    recorder->flushPendingWork();
    const auto names = namesIn(events);
    ASSERT_EQ(names.size(), 3u);
    const auto raw = std::find_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with("-raw.wav"); });
    EXPECT_EQ(wavSamples(events / *raw), signal.raw);
}

TEST_F(DiagnosticRecorderTest, WithoutADirectoryContinuousCaptureWritesNothing) {
    DeterministicMainLoop loop;
    const auto recorder = DiagnosticRecorder::create(12, 2, 48000);
    Signal signal;
    signal.push(*recorder, 100);
    recorder->startContinuousCapture(std::nullopt, 60, 20, [] { return kExtra; });
    EXPECT_EQ(loop.timerCount(), 0u);
    loop.advance(120s);
    recorder->flushPendingWork();
    // TMPDIR is this same directory, so a recorder that fell back to a temporary folder would be
    // seen here.
    EXPECT_EQ(namesIn(scratch.path()).size(), 0u);
}

TEST_F(DiagnosticRecorderTest, ARecorderGoneBeforeItsTickOrItsQueuedWorkIsSafe) {
    DeterministicMainLoop loop;
    const fs::path events = scratch / "events";
    // Frames are pushed before the recorder is handed back, so a tick would have something to
    // write and a missing folder really means that none did.
    auto startRecorder = [&] {
        auto recorder = DiagnosticRecorder::create(12, 2, 48000);
        Signal signal;
        signal.push(*recorder, 100);
        recorder->startContinuousCapture(events, 60, 20, [] { return kExtra; });
        return recorder;
    };

    // Gone on the main thread: its timer goes with it.
    auto recorder = startRecorder();
    recorder.reset();
    EXPECT_EQ(loop.timerCount(), 0u);
    loop.advance(120s);
    EXPECT_FALSE(fs::exists(events));

    // Gone on another thread: the timer is stopped on the main thread, and no tick writes.
    recorder = startRecorder();
    // Moved into the thread's function so that the recorder is destroyed there; the join makes
    // sure this has happened before time moves on.
    std::thread([owned = std::move(recorder)]() mutable { owned.reset(); }).join();
    // Comes before the timer count is checked, unlike above, since the main loop has to run before
    // it can stop the timer for another thread.
    loop.advance(120s);
    EXPECT_EQ(loop.timerCount(), 0u);
    EXPECT_FALSE(fs::exists(events));

    // Gone right after a tick queued its event: the event is still written, then the recorder goes.
    recorder = startRecorder();
    loop.advance(60s);
    recorder.reset();
    // No flush comes before this, so letting the recorder go has to wait for the queued write.
    EXPECT_EQ(namesIn(events).size(), 3u);
}

namespace {

// One tick with `existing` older complete events already in the directory, keeping 20.
struct PruneCase {
    int existing;
    // Includes the event the tick itself writes.
    std::size_t expectedEvents;
    // Whether event0, the oldest at 100 minutes, has to make room.
    bool oldestRemoved;
};

} // namespace

TEST_F(DiagnosticRecorderTest, ATickKeepsOnlyTheNewestCompleteEventsAndClearsWhatAnEventCutShortLeft) {
    // 20 old events and the new one make 21, one over the limit, so event0 goes; 19 and the new
    // one make exactly 20, and nothing does.
    for (const PruneCase c : {PruneCase{20, 20, true}, PruneCase{19, 20, false}}) {
        SCOPED_TRACE(c.existing);
        DeterministicMainLoop loop;
        loop.clock().setWall(kEventTime - 60s);
        const fs::path events = scratch / std::to_string(c.existing);
        fs::create_directories(events);
        // A minute apart, from 100 minutes for event0 down, so the order of age is clear.
        for (int i = 0; i < c.existing; ++i) makeEvent(events, "event" + std::to_string(i), std::chrono::minutes(100 - i));
        // Recordings without a context file, and partial files, are what a run cut short left
        // behind once they are a while old; a fresh one may be an event being written.
        const auto plant = [&](const std::string& name, std::chrono::minutes age) {
            // Dated by the real file clock, not by the loop's, which only decides the new event's
            // name.
            std::ofstream(events / name) << "x";
            fs::last_write_time(events / name, fs::file_time_type::clock::now() - age);
        };
        plant("orphan-raw.wav", 1000min);
        // One minute is already old enough to be cleared, while the recording aged zero minutes
        // below must stay.
        plant("orphan-processed.wav", 1min);
        plant(".orphan-context.txt.partial", 1min);
        plant("writing-raw.wav", 0min);
        plant("notes.txt", 1000min);

        const auto recorder = DiagnosticRecorder::create(12, 2, 48000);
        Signal signal;
        signal.push(*recorder, 100);
        recorder->startContinuousCapture(events, 60, 20, [] { return std::string(); });
        loop.advance(60s);
        recorder->flushPendingWork();

        const auto names = namesIn(events);
        EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with("-context.txt"); }),
                  static_cast<std::ptrdiff_t>(c.expectedEvents));
        // Three files for each event, and the two that must be left alone, writing-raw.wav and
        // notes.txt. The three orphans are therefore gone.
        EXPECT_EQ(names.size(), 3 * c.expectedEvents + 2);
        EXPECT_TRUE(names.contains("writing-raw.wav"));
        EXPECT_TRUE(names.contains("notes.txt")) << "not a name of ours";
        EXPECT_TRUE(names.contains(kStamp + "-chunk-context.txt"));
        // An event goes or stays as a whole: the recordings follow their context file.
        for (const char* suffix : {"-raw.wav", "-processed.wav", "-context.txt"}) {
            EXPECT_EQ(names.contains(std::string("event0") + suffix), !c.oldestRemoved) << suffix;
            EXPECT_TRUE(names.contains(std::string("event1") + suffix)) << suffix;
        }
    }
}

// 19 dated events, the undated one and the new one make 21 with room for 20. The one to go must be
// the undated event, not event0, the oldest with a date.
TEST_F(DiagnosticRecorderTest, AContextFileWithAnUnreadableDateIsPrunedFirst) {
    DeterministicMainLoop loop;
    const fs::path events = scratch / "events";
    fs::create_directories(events);
    for (int i = 0; i < 19; ++i) makeEvent(events, "event" + std::to_string(i), std::chrono::minutes(100 - i));
    // A dangling link has no modification date to read; its recordings are the newest files here.
    makeEvent(events, "undated", 0min);
    fs::remove(events / "undated-context.txt");
    // The entry is still listed under a context file's name, but reading its date follows the link
    // and fails.
    fs::create_symlink(scratch / "missing", events / "undated-context.txt");
    std::error_code unreadable;
    (void)fs::last_write_time(events / "undated-context.txt", unreadable);
    // Makes sure the case is what it claims to be before the recorder is tried on it.
    ASSERT_TRUE(unreadable);

    const auto recorder = DiagnosticRecorder::create(12, 2, 48000);
    Signal signal;
    signal.push(*recorder, 100);
    recorder->startContinuousCapture(events, 60, 20, [] { return std::string(); });
    loop.advance(60s);
    recorder->flushPendingWork();

    const auto names = namesIn(events);
    // 20 events of three files: event0 to event18 and the new one. The clock is not set here, so
    // the new one is only counted and not named.
    EXPECT_EQ(names.size(), 60u);
    for (const char* suffix : {"-raw.wav", "-processed.wav", "-context.txt"}) {
        EXPECT_FALSE(names.contains(std::string("undated") + suffix)) << suffix;
        EXPECT_TRUE(names.contains(std::string("event0") + suffix)) << suffix;
    }
}

// What the recordings take on disk is capped: after a tick the newest events that fit stay, the
// oldest go first, however few the events are.
TEST_F(DiagnosticRecorderTest, ATickKeepsOnlyTheNewestEventsThatFitInTheCap) {
    struct Case {
        std::uint64_t maxBytes;
        std::size_t planted; // of five, the newest kept
        bool chunkKept;
    };
    // Each planted event takes 3000 bytes; the new chunk of 100 frames about 1.8 kB.
    for (const Case c : {Case{UINT64_MAX, 5, true}, Case{10000, 2, true}, Case{0, 0, false}}) {
        SCOPED_TRACE(c.maxBytes);
        DeterministicMainLoop loop;
        loop.clock().setWall(kEventTime - 60s);
        const fs::path events = scratch / ("cap-" + std::to_string(c.maxBytes));
        fs::create_directories(events);
        for (int i = 0; i < 5; ++i) makeEvent(events, "event" + std::to_string(i), std::chrono::minutes(100 - i), 1000);

        const auto recorder = DiagnosticRecorder::create(12, 2, 48000);
        Signal signal;
        signal.push(*recorder, 100);
        recorder->startContinuousCapture(events, 60, 20, [] { return std::string(); }, c.maxBytes);
        loop.advance(60s);
        recorder->flushPendingWork();

        const auto names = namesIn(events);
        EXPECT_EQ(names.contains(kStamp + "-chunk-context.txt"), c.chunkKept);
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_EQ(names.contains("event" + std::to_string(i) + "-raw.wav"), i >= 5 - c.planted) << i;
        EXPECT_EQ(names.size(), 3 * (c.planted + (c.chunkKept ? 1 : 0)));
    }
}

// Off, nothing more is kept; removing the recordings takes every event of ours, complete or cut
// short, and leaves the rest.
TEST_F(DiagnosticRecorderTest, OffKeepsNothingAndRemovingTheRecordingsLeavesOnlyWhatIsNotOurs) {
    const auto recorder = DiagnosticRecorder::create(12, 2, 48000);
    Signal signal;
    recorder->setRecording(false);
    signal.push(*recorder, 100);
    const fs::path events = scratch / "events";
    EXPECT_FALSE(recorder->markEvent("chunk", events, kExtra).has_value()) << "frames pushed while off were kept";
    recorder->setRecording(true);
    signal.push(*recorder, 10);
    const auto written = recorder->markEvent("chunk", events, kExtra);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(wavSamples(written->raw), signal.lastRaw(10));

    makeEvent(events, "older", 10min);
    for (const char* name : {"orphan-raw.wav", ".orphan-context.txt.partial", "notes.txt"}) std::ofstream(events / name) << "x";
    DiagnosticRecorder::removeRecordings(events);
    EXPECT_EQ(namesIn(events), std::set<std::string>{"notes.txt"});
}

// Under a file-size limit (ulimit -f) a write that reaches it fails as on a full disk: traced, no
// file left, and the process lives on. Run in a child, whose signals and limits are its own.
TEST_F(DiagnosticRecorderTest, AFileSizeLimitFailsTheWriteInsteadOfEndingTheProcess) {
    const fs::path events = scratch / "limited";
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_DFL); // as a process starts
        FileSizeLimit::failWritesInsteadOfEnding();
        const rlimit small{200000, 200000};
        if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(3);
        std::vector<std::string> lines;
        EQLog::setObserver([&](const std::string& line) { lines.push_back(line); });
        const auto recorder = DiagnosticRecorder::create(1, 2, 48000); // WAV files of 384044 bytes
        Signal signal;
        signal.push(*recorder, 48000);
        const bool written = recorder->markEvent("chunk", events, kExtra).has_value();
        const bool traced = lines == std::vector<std::string>{"diagnostic capture failed: File too large"};
        _exit(written ? 1 : !traced ? 2 : !fs::is_empty(events) ? 4 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 written, 2 not traced, 3 no limit, 4 files left";
}
