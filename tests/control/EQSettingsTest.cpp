/*
 * Plants settings documents, odd files and missing folders in a scratch configuration folder, then
 * checks what EQSettings and SettingsStore read from them and write back. SettingsTest supplies
 * the folder and a recorder of trace lines; two parameterized fixtures derive from it, one for
 * stored values and one for files that cannot be used. Store calls are static, so a test reaches
 * its own folder through the environment variables set before its first store call. Changes are
 * visible to readers at once but reach the disk later, so a test either flushes or advances a
 * simulated main loop before it inspects the file.
 */
#include "control/EQSettings.h"
#include "control/SettingsStore.h"

#include "DeterministicMainLoop.h"
#include "FileContents.h"
#include "ScratchDirectory.h"
#include "TraceRecorder.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace tolvo;

using tolvo::test::readFile;
using tolvo::test::writeFile;

namespace {

QJsonObject storedDocument(const fs::path& path) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(readFile(path))).object();
}

// A fresh configuration folder per test, and the trace lines it produced.
class SettingsTest : public ::testing::Test {
protected:
    // Must run before the first store call of a test: XDG_CONFIG_HOME decides which file
    // settingsFile() and the store both mean.
    void SetUp() override {
        scratch.exportAs("XDG_CONFIG_HOME");
        scratch.exportAs("TMPDIR");
    }
    void TearDown() override { SettingsStore::flush(); } // before the folder goes

    // Matches plain substrings and keeps the recorded order, so callers can count how often a
    // message was traced as well as read its text.
    std::vector<std::string> tracesContaining(const std::string& part) {
        std::vector<std::string> found;
        for (const auto& line : traces.lines())
            if (line.find(part) != std::string::npos) found.push_back(line);
        return found;
    }

    fs::path settingsFile() const { return scratch / "tolvo" / "settings.json"; }

    test::ScratchDirectory scratch{"settings"};
    test::TraceRecorder traces;
};

// One row of input and outcome: with no `document` no file is planted at all, and the remaining
// fields are the values expected after loading, not the values stored.
struct StoredCase {
    const char* name;
    std::optional<std::string> document;
    std::vector<double> gains;
    double outputGain;
    bool bufferedMode;
    double bufferLatencyMs;
};

// Expected gains when none are accepted, one per band. It stands above storedCases because globals
// in one source file are initialized from top to bottom and the table copies it.
const std::vector<double> flat{0, 0, 0, 0, 0};

// An array `depth` deep: [[[...]]].
std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

// The rows show two kinds of bad value. A number out of range is clamped, so a band gain of 30
// loads as 24 and an output gain of 9 as 6. A wrong type is replaced by the default, without
// conversion: the string "3" does not count as 3, nor 1 as true. A gain list that is not exactly
// five numbers is dropped as a whole and takes the output gain with it, which is why those rows
// store 3 and expect 0. A latency must be above 0, otherwise 125 applies.
const StoredCase storedCases[] = {
    {"Absent", std::nullopt, flat, 0, false, 125},
    {"GainsClampedByBand", R"({"bandGains": [30, -30, 3, 4, 5]})", {24, -24, 3, 4, 5}, 0, false, 125},
    {"GainsAtTheBounds", R"({"bandGains": [24, -24, 23.5, -0.5, 0]})", {24, -24, 23.5, -0.5, 0}, 0, false, 125},
    {"FourGainsIgnoreTheOutputGain", R"({"bandGains": [1, 2, 3, 4], "outputGain": 3})", flat, 0, false, 125},
    {"SixGains", R"({"bandGains": [1, 2, 3, 4, 5, 6], "outputGain": 3})", flat, 0, false, 125},
    {"StringAmongGains", R"({"bandGains": [1, 2, "3", 4, 5], "outputGain": 3})", flat, 0, false, 125},
    {"BooleanAmongGains", R"({"bandGains": [1, 2, true, 4, 5], "outputGain": 3})", flat, 0, false, 125},
    {"GainsNotAnArray", R"({"bandGains": "1,2,3,4,5", "outputGain": 3})", flat, 0, false, 125},
    {"OutputGainClampedHigh", R"({"bandGains": [0, 0, 0, 0, 0], "outputGain": 9})", flat, 6, false, 125},
    {"OutputGainClampedLow", R"({"bandGains": [0, 0, 0, 0, 0], "outputGain": -7})", flat, -6, false, 125},
    {"OutputGainInRange", R"({"bandGains": [1, 0, 0, 0, 0], "outputGain": -2.5})", {1, 0, 0, 0, 0}, -2.5, false, 125},
    {"OutputGainAsString", R"({"bandGains": [1, 0, 0, 0, 0], "outputGain": "3"})", {1, 0, 0, 0, 0}, 0, false, 125},
    {"BufferedModeTrue", R"({"bufferedMode": true})", flat, 0, true, 125},
    {"BufferedModeAsNumber", R"({"bufferedMode": 1})", flat, 0, false, 125},
    {"BufferedModeAsString", R"({"bufferedMode": "true"})", flat, 0, false, 125},
    {"Latency40", R"({"bufferLatencyMs": 40})", flat, 0, false, 40},
    {"LatencyZero", R"({"bufferLatencyMs": 0})", flat, 0, false, 125},
    {"LatencyNegative", R"({"bufferLatencyMs": -5})", flat, 0, false, 125},
    {"LatencyAsString", R"({"bufferLatencyMs": "40"})", flat, 0, false, 125},
    {"DuplicateKeysTheLastCounts", R"({"bandGains": [1, 1, 1, 1, 1], "bandGains": [2, 2, 2, 2, 2]})", {2, 2, 2, 2, 2}, 0,
     false, 125},
    {"DeepNestingUnderAnotherKey", R"({"bandGains": [1, 0, 0, 0, 0], "other": )" + nested(500) + "}", {1, 0, 0, 0, 0}, 0,
     false, 125},
};

class StoredValueTest : public SettingsTest, public ::testing::WithParamInterface<StoredCase> {};

} // namespace

TEST_P(StoredValueTest, LoadsUnderTheValueRules) {
    const StoredCase& stored = GetParam();
    if (stored.document) writeFile(settingsFile(), *stored.document);

    const EQConfig config = EQSettings::loadConfig();
    const EQConfig& defaults = EQConfig::defaultConfig();
    // Asserted rather than expected, because the loop below indexes both band lists with the same
    // `i`.
    ASSERT_EQ(config.bands.size(), defaults.bands.size());
    for (std::size_t i = 0; i < config.bands.size(); ++i) {
        // Exact comparison works here: the clamped results are the bounds themselves, and the
        // fractions used, such as 23.5, have exact binary forms.
        EXPECT_EQ(config.bands[i].gain, stored.gains[i]) << "band " << i;
        EXPECT_EQ(config.bands[i].id, defaults.bands[i].id);
        EXPECT_EQ(config.bands[i].label, defaults.bands[i].label);
        EXPECT_EQ(config.bands[i].frequency, defaults.bands[i].frequency);
    }
    EXPECT_EQ(config.outputGain, stored.outputGain);
    EXPECT_EQ(EQSettings::bufferedMode(), stored.bufferedMode);
    EXPECT_EQ(EQSettings::bufferLatencyMs(), stored.bufferLatencyMs);

    // Reading never writes: no defaults registration, no rewritten file.
    if (stored.document)
        EXPECT_EQ(readFile(settingsFile()), *stored.document);
    else
        EXPECT_FALSE(fs::exists(scratch / "tolvo"));
    // Bad single values are replaced silently, as is an absent file; a trace is expected only when
    // the file as a whole cannot be used.
    EXPECT_TRUE(tracesContaining("settings").empty());
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Settings, StoredValueTest, ::testing::ValuesIn(storedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Diagnostic recording is on unless stored off as a Boolean; its cap is 200 MB unless a number of
// at least 0 megabytes is stored.
TEST_F(SettingsTest, DiagnosticRecordingAndItsCapFallBackToOnAnd200MB) {
    struct Case {
        const char* document;
        bool recording;
        std::uint64_t limitBytes;
    };
    // A megabyte is 1,000,000 bytes here, so 50 gives 50'000'000. Zero is a valid cap and stays 0,
    // while -1, a string, and 1e300, whose byte count would not fit in 64 bits, fall back to
    // 200'000'000. A recording value of 0 or "false" is not a Boolean and leaves recording on.
    const Case cases[] = {
        {"{}", true, 200'000'000},
        {R"({"diagnosticRecording": false, "diagnosticRecordingLimitMB": 50})", false, 50'000'000},
        {R"({"diagnosticRecording": 0, "diagnosticRecordingLimitMB": 0})", true, 0},
        {R"({"diagnosticRecording": "false", "diagnosticRecordingLimitMB": -1})", true, 200'000'000},
        {R"({"diagnosticRecordingLimitMB": "50"})", true, 200'000'000},
        {R"({"diagnosticRecordingLimitMB": 1e300})", true, 200'000'000},
    };
    int folder = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        // Each row gets its own folder, case0, case1 and so on, and the variable is pointed at it
        // in the middle of the test. The expectations hold only if the store follows the new path
        // instead of answering from the previous row's document.
        const std::string name = "case" + std::to_string(folder++);
        fs::create_directories(scratch / name / "tolvo");
        writeFile(scratch / name / "tolvo" / "settings.json", c.document);
        scratch.exportAs("XDG_CONFIG_HOME", name);
        EXPECT_EQ(EQSettings::diagnosticRecording(), c.recording);
        EXPECT_EQ(EQSettings::diagnosticRecordingLimitBytes(), c.limitBytes);
    }
}

TEST_F(SettingsTest, WritesKeepTheirTypesAndLeaveOtherKeysAlone) {
    // The keys that this test never sets are planted first, so the later checks can tell a merged
    // write from one that starts with an empty document.
    writeFile(settingsFile(), R"({"bufferedMode": true, "bufferLatencyMs": 40, "other": )" + nested(500) + "}");
    EXPECT_TRUE(EQSettings::bufferedMode());

    EQConfig config = EQConfig::defaultConfig();
    const double gains[] = {-2, -1, 3, 4, 1.25};
    for (std::size_t i = 0; i < config.bands.size(); ++i) config.bands[i].gain = gains[i];
    EQSettings::saveGains(config.bands);
    SettingsStore::setDouble(EQSettings::Key::outputGain, -3.5);
    SettingsStore::setBool(EQSettings::Key::eqEnabled, true);
    SettingsStore::flush();

    const QJsonObject stored = storedDocument(settingsFile());
    ASSERT_TRUE(stored.value("bandGains").isArray());
    // Compares the whole array, so the order of the bands counts as well as their values; 1.25
    // shows that fractions survive.
    EXPECT_EQ(stored.value("bandGains").toArray(), (QJsonArray{-2, -1, 3, 4, 1.25}));
    EXPECT_TRUE(stored.value("outputGain").isDouble());
    EXPECT_EQ(stored.value("outputGain").toDouble(), -3.5);
    EXPECT_TRUE(stored.value("eqEnabled").isBool());
    EXPECT_TRUE(stored.value("bufferedMode").isBool());
    EXPECT_EQ(stored.value("bufferLatencyMs").toDouble(), 40);
    // Compact: a deeply nested value the user keeps is carried along at its own size.
    EXPECT_EQ(QJsonDocument(stored.value("other").toArray()).toJson(QJsonDocument::Compact).toStdString(), nested(500));
    // The 500 bracket pairs take 1000 bytes, which leaves under 200 for the other keys. Indented
    // output would put growing indentation before each bracket and go far past the limit.
    EXPECT_LT(readFile(settingsFile()).size(), 1200u);

    // The output gain was stored through its own key and not by saveGains(), so the expected
    // configuration needs it set by hand.
    config.outputGain = -3.5;
    EXPECT_EQ(EQSettings::loadConfig(), config);
    EXPECT_TRUE(SettingsStore::boolValue(EQSettings::Key::eqEnabled));
    // A key that was never stored reads as 0 or false; the defaults of EQSettings, such as 125 for
    // the latency, are not applied at this level.
    EXPECT_EQ(SettingsStore::doubleValue("absent"), 0);
    EXPECT_FALSE(SettingsStore::boolValue("absent"));
}

TEST_F(SettingsTest, AnEditOnDiskSurvivesTheNextWriteAndAPendingChangeSurvivesTheEdit) {
    DeterministicMainLoop loop;
    EXPECT_EQ(EQSettings::bufferLatencyMs(), 125);
    EQSettings::saveGains(EQConfig::defaultConfig().bands);
    // Puts a first file on disk and so starts the half second during which the next change stays
    // in memory.
    SettingsStore::flush();
    SettingsStore::setDouble(EQSettings::Key::outputGain, 2); // within the half second: not written yet

    // Plays the part of a user's editor: it starts from the file as it is, which must still lack
    // the pending output gain, and replaces it with a changed latency.
    QJsonObject edited = storedDocument(settingsFile());
    EXPECT_FALSE(edited.contains("outputGain"));
    edited.insert("bufferLatencyMs", 40);
    writeFile(settingsFile(), QJsonDocument(edited).toJson().toStdString());
    // Both sources must show at once: the latency comes from the edited file, the output gain from
    // the change still waiting in memory.
    EXPECT_EQ(EQSettings::bufferLatencyMs(), 40);
    EXPECT_EQ(SettingsStore::doubleValue(EQSettings::Key::outputGain), 2);

    // Goes past the half second so that the delayed write falls due, then flushes so that the file
    // is complete before it is read. That write has to merge into the edited document; writing an
    // older copy would put the latency back.
    loop.advance(std::chrono::seconds(1));
    SettingsStore::flush();
    const QJsonObject stored = storedDocument(settingsFile());
    EXPECT_EQ(stored.value("bufferLatencyMs").toDouble(), 40);
    EXPECT_EQ(stored.value("outputGain").toDouble(), 2);
}

namespace {

// Counts the times a file in `folder` is put in place (made or renamed over), as the store does
// on every write.
class FileReplacements {
public:
    // The folder has to exist before it can be watched, and only events after this point are
    // counted, so construct this before the first write of interest. A write into an existing file
    // in place raises neither event and is not counted. Non-blocking mode lets seen() read until
    // nothing is left.
    FileReplacements(const fs::path& folder, std::string name) : name_(std::move(name)) {
        fs::create_directories(folder);
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO);
    }
    ~FileReplacements() { ::close(fd_); }

    // Waits (a generous bound, not a timing check) until `count` replacements were seen.
    bool waitFor(int count) {
        // `count` is a total since construction, not a number of further replacements, and a
        // higher total also satisfies it. The poll wakes on an event or after 100 ms, so the
        // deadline is checked even when nothing happens.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen() < count) {
            pollfd ready{fd_, POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline) return false;
            ::poll(&ready, 1, 100);
        }
        return true;
    }
    // Drains the waiting events into the running total and returns that total without waiting, so
    // a write still under way is not included.
    int seen() {
        // Aligned because the bytes are read in place as inotify_event records.
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Events for other names in the folder, such as a temporary file before its
                // rename, are skipped. `len` is 0 when an event carries no name.
                if (event->len > 0 && name_ == event->name) ++count_;
                // Records vary in size: the fixed header is followed by `len` bytes of padded
                // name, so the next record starts after both.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return count_;
    }

private:
    std::string name_;
    int fd_ = -1;
    int count_ = 0;
};

} // namespace

TEST_F(SettingsTest, ChangesAreReadAtOnceAndWrittenBehindAtMostTwiceASecond) {
    using namespace std::chrono_literals;
    // Time moves only through advance(), which makes the number of writes exact whatever the speed
    // of the machine.
    DeterministicMainLoop loop;
    FileReplacements writes(scratch / "tolvo", "settings.json");
    const auto storedGain = [&] { return storedDocument(settingsFile()).value("outputGain").toDouble(); };

    // A one-second drag at 60 steps a second.
    for (int step = 0; step < 60; ++step) {
        // Values run from 0 to 5.9 in steps of 0.1, so the value found on disk tells which step
        // was the last one written.
        SettingsStore::setDouble(EQSettings::Key::outputGain, step / 10.0);
        EXPECT_EQ(SettingsStore::doubleValue(EQSettings::Key::outputGain), step / 10.0);
        loop.advance(16ms);
        if (step == 0) { // the first change after a quiet spell is written at once
            // The write may land after advance() has returned, hence the wait before the file is
            // read.
            ASSERT_TRUE(writes.waitFor(1));
            EXPECT_EQ(storedGain(), 0);
        } else if (step == 31) { // 512 ms: the changes since, half a second after that write
            // Step 31 sets 3.1 at 496 ms and then advances to 512 ms, crossing the 500 ms mark.
            // The write therefore holds 3.1, and the values between 0 and 3.1 never reach the
            // disk.
            ASSERT_TRUE(writes.waitFor(2));
            EXPECT_EQ(storedGain(), 3.1);
        } else {
            // No further write may appear between the due times: the total stays 1 up to step 30
            // and 2 from step 32 on.
            EXPECT_EQ(writes.seen(), step < 31 ? 1 : 2) << "at step " << step;
        }
    }
    // Sixty steps of 16 ms end at 960 ms; 40 more reach 1000 ms, half a second after the second
    // write.
    loop.advance(40ms); // 1 s: the rest of the drag
    ASSERT_TRUE(writes.waitFor(3));
    EXPECT_EQ(storedGain(), 5.9);

    loop.advance(5s);
    SettingsStore::flush(); // nothing is pending
    EXPECT_EQ(writes.seen(), 3);

    // Quitting writes the last changes without waiting for their half second.
    SettingsStore::setDouble(EQSettings::Key::outputGain, -1);
    // The five idle seconds make this a first change again, so it is written without delay. The -2
    // that follows falls inside the new half second and would wait if it were not flushed.
    ASSERT_TRUE(writes.waitFor(4));
    SettingsStore::setDouble(EQSettings::Key::outputGain, -2);
    SettingsStore::flush();
    EXPECT_EQ(storedGain(), -2);
    // Read without waiting, so flush() must return only once the file is in place.
    EXPECT_EQ(writes.seen(), 5);
}

namespace {

// A settings file that is corrupt, or no file that can be read at all.
struct UnusableCase {
    const char* name;
    std::function<void(const fs::path&)> plant;
    // The part before the colon, "corrupt" or "unreadable", is also the first word of the later
    // message about the kept copy, and the test cuts it out from here.
    const char* trace; // the problem after "settings file {path} "
    // What is kept aside is what was planted: the same bytes, link or kind of file.
    std::function<void(const fs::path& aside)> expectKept;
};

// Valid JSON with valid gains, so size is the only reason to refuse it: the 1,048,576 letters
// alone equal the bound, and the text around them goes over it.
const std::string kOverTheBound = R"({"bandGains": [1, 2, 3, 4, 5], "huge": ")" + std::string(1 << 20, 'x') + "\"}";

void plantText(const fs::path& path, const std::string& text) { writeFile(path, text); }

// The returned check owns its copy of the text, because it runs long after the case was built.
std::function<void(const fs::path&)> keptText(std::string text) {
    return [text = std::move(text)](const fs::path& aside) { EXPECT_EQ(readFile(aside), text); };
}

// Cases fall into two groups. The first can be read but does not parse to a JSON object, and is
// traced as corrupt; the rest are refused before parsing and traced as unreadable. Each
// `expectKept` must work on any path, since it is applied to the settings file after reading and
// to the kept copy after writing.
std::vector<UnusableCase> unusableCases() {
    std::vector<UnusableCase> cases;
    for (const auto& [name, text] : std::vector<std::pair<const char*, std::string>>{
             {"Truncated", "{\"bandGains\": [1, 2, 3, 4, 5"},
             {"Empty", ""},
             {"Garbage", "\xff\xfe garbage"},
             {"TopLevelArray", "[30, -30, 3, 4, 5]"},
             {"TopLevelNumber", "42"},
             {"TopLevelString", "\"bandGains\""},
             {"NestedBeyondTheParser", "{\"x\": " + nested(5000) + "}"},
         }) {
        // Captures `text` by value, since the list it comes from is gone when the loop ends. The
        // nested case is well-formed but 5000 levels deep, whereas 500 levels load normally in the
        // cases above.
        cases.push_back({name, [text](const fs::path& path) { plantText(path, text); }, "corrupt: ", keptText(text)});
    }
    // Reading this target to its end would never finish. The check reads the link itself, so a
    // copy of the target's contents would not pass.
    cases.push_back({"LinkToDevZero",
                     [](const fs::path& path) {
                         fs::create_directories(path.parent_path());
                         fs::create_symlink("/dev/zero", path);
                     },
                     "unreadable: not a regular file",
                     [](const fs::path& aside) { EXPECT_EQ(fs::read_symlink(aside), "/dev/zero"); }});
    // Opening a FIFO for reading normally blocks until a writer appears, so the kind of file has
    // to be checked first.
    cases.push_back({"Fifo",
                     [](const fs::path& path) {
                         fs::create_directories(path.parent_path());
                         // On failure this assertion leaves only the lambda; the test calling it
                         // goes on, with the failure recorded.
                         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
                     },
                     "unreadable: not a regular file",
                     [](const fs::path& aside) { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside))); }});
    // The inner folder makes the directory non-empty, which shows that it is kept together with
    // its contents.
    cases.push_back({"Directory", [](const fs::path& path) { fs::create_directories(path / "inside"); },
                     "unreadable: not a regular file",
                     [](const fs::path& aside) { EXPECT_TRUE(fs::is_directory(aside / "inside")); }});
    cases.push_back({"OverTheBound", [](const fs::path& path) { plantText(path, kOverTheBound); },
                     "unreadable: larger than 1048576 bytes", keptText(kOverTheBound)});
    cases.push_back({"ModeZero",
                     [](const fs::path& path) {
                         plantText(path, R"({"bandGains": [1, 2, 3, 4, 5]})");
                         fs::permissions(path, fs::perms::none);
                     },
                     "unreadable: Permission denied",
                     [](const fs::path& aside) {
                         // Makes the file readable so that its bytes can be compared. The first
                         // call does this to the settings file itself, after it was read and
                         // before it is replaced.
                         fs::permissions(aside, fs::perms::owner_read);
                         EXPECT_EQ(readFile(aside), R"({"bandGains": [1, 2, 3, 4, 5]})");
                     }});
    return cases;
}

// GoogleTest finds this by argument lookup and prints the case's name in messages instead of the
// raw bytes of the struct.
void PrintTo(const UnusableCase& unusable, std::ostream* out) { *out << unusable.name; }

class UnusableFileTest : public SettingsTest, public ::testing::WithParamInterface<UnusableCase> {};

// Runs `work` on a thread of its own; false when it has not finished within a generous bound (it
// blocked), so a hang fails the test instead of stalling the run.
bool finishes(std::function<void()> work) {
    // Shared with the thread, so the promise still exists if the work completes after the wait has
    // given up.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([work = std::move(work), done] {
        work();
        done->set_value();
    }).detach();
    return finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

} // namespace

TEST_P(UnusableFileTest, GivesDefaultsWithoutBlockingAndIsKeptAsideOnceBeforeBeingReplaced) {
    const UnusableCase& unusable = GetParam();
    // Permission bits do not stop root from reading, so the planted file would load normally.
    if (std::string(unusable.name) == "ModeZero" && geteuid() == 0) GTEST_SKIP() << "root reads any file";
    unusable.plant(settingsFile());

    EQConfig loaded;
    ASSERT_TRUE(finishes([&] { loaded = EQSettings::loadConfig(); })) << "reading the settings blocked";
    EXPECT_EQ(loaded, EQConfig::defaultConfig());
    EXPECT_FALSE(EQSettings::bufferedMode());
    const auto traced = tracesContaining("settings file");
    // Loading the configuration and reading the buffered mode look up several values, yet the
    // problem is traced a single time.
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_TRUE(traced[0].starts_with("settings file " + settingsFile().string() + " " + unusable.trace)) << traced[0];
    EXPECT_TRUE(traced[0].ends_with(" — using defaults"));
    unusable.expectKept(settingsFile()); // reading alone changes nothing

    EQConfig config = EQConfig::defaultConfig();
    config.bands[0].gain = 6;
    EQSettings::saveGains(config.bands);
    // Checked before the flush: the new gains are served from memory while the unusable file is
    // still in place.
    EXPECT_EQ(EQSettings::loadConfig(), config);
    SettingsStore::flush();
    const fs::path aside = scratch / "tolvo" / "settings.json.corrupt";
    unusable.expectKept(aside);
    // symlink_status does not follow links, so a settings file that was still the planted link
    // would fail here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(settingsFile())));
    EXPECT_EQ(storedDocument(settingsFile()).value("bandGains").toArray().at(0).toDouble(), 6);
    // For example, "unreadable: not a regular file" gives "unreadable".
    const std::string kind = std::string(unusable.trace).substr(0, std::string(unusable.trace).find(':'));
    EXPECT_EQ(tracesContaining(kind + " settings file kept as " + aside.string()).size(), 1u);

    // By now the settings file is a usable one, so a second save must replace it without moving
    // anything aside.
    config.bands[1].gain = 3;
    EQSettings::saveGains(config.bands);
    SettingsStore::flush();
    EXPECT_EQ(EQSettings::loadConfig(), config);
    unusable.expectKept(aside);
    // Counts every entry in the folder, so a leftover temporary file or a second kept copy would
    // make it more than 2.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(scratch / "tolvo")) ++files;
    EXPECT_EQ(files, 2u) << "one kept copy and the new file";
}

INSTANTIATE_TEST_SUITE_P(Settings, UnusableFileTest, ::testing::ValuesIn(unusableCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, AnEarlierKeptCopyIsNotOverwritten) {
    writeFile(scratch / "tolvo" / "settings.json.corrupt", "first");
    // Not JSON, so the next write has to move it aside; the plain .corrupt name is taken and the
    // copy gets the suffix .2.
    writeFile(settingsFile(), "second");
    EQSettings::saveGains(EQConfig::defaultConfig().bands);
    SettingsStore::flush();
    EXPECT_EQ(readFile(scratch / "tolvo" / "settings.json.corrupt"), "first");
    EXPECT_EQ(readFile(scratch / "tolvo" / "settings.json.corrupt.2"), "second");
    EXPECT_TRUE(storedDocument(settingsFile()).value("bandGains").isArray());
}

TEST_F(SettingsTest, AnUnwritableFolderKeepsTheValuesInMemoryAndTracesOnce) {
    // A regular file under the folder's name makes creating the folder fail for any user, root
    // included, unlike permission bits.
    writeFile(scratch / "tolvo", "a file where the folder should be");

    EQConfig config = EQConfig::defaultConfig();
    config.bands[4].gain = -4;
    config.outputGain = 1.5;
    // Each round saves and flushes again, and a different key follows after the loop: four failed
    // attempts in all, of which only the first may be traced.
    for (int drag = 0; drag < 3; ++drag) {
        EQSettings::saveGains(config.bands);
        SettingsStore::setDouble(EQSettings::Key::outputGain, config.outputGain);
        SettingsStore::flush();
    }
    SettingsStore::setBool(EQSettings::Key::eqEnabled, true);
    SettingsStore::flush();

    // Failed writes must not drop the values; they stay readable for as long as the process runs.
    EXPECT_EQ(EQSettings::loadConfig(), config);
    EXPECT_TRUE(SettingsStore::boolValue(EQSettings::Key::eqEnabled));
    const auto failures = tracesContaining("not written");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "settings file " + settingsFile().string() + " not written: cannot create " +
                               (scratch / "tolvo").string() + ": Not a directory");
    EXPECT_EQ(readFile(scratch / "tolvo"), "a file where the folder should be");
}

TEST_F(SettingsTest, WithoutAnyConfigurationFolderNothingIsPersisted) {
    // Copied into a string because the pointer from getenv may not outlive the unsetenv below.
    const std::string home = getenv("HOME") ? getenv("HOME") : "";
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");

    EXPECT_FALSE(SettingsStore::filePath());
    EXPECT_EQ(EQSettings::loadConfig(), EQConfig::defaultConfig());
    EQConfig config = EQConfig::defaultConfig();
    config.bands[2].gain = 2;
    EQSettings::saveGains(config.bands);
    SettingsStore::flush();
    // With no path to write to, the changed gain still holds in memory, and the single trace below
    // covers the load, the save and the flush together.
    EXPECT_EQ(EQSettings::loadConfig(), config);
    EXPECT_EQ(tracesContaining("settings not saved: neither XDG_CONFIG_HOME nor HOME is set").size(), 1u);

    // The environment belongs to the whole process, so HOME is put back for later tests.
    // XDG_CONFIG_HOME needs no restoring here, as SetUp() exports it afresh for each of these
    // tests.
    if (!home.empty()) setenv("HOME", home.c_str(), 1);
}
