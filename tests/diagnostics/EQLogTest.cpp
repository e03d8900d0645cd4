#include "diagnostics/EQLog.h"
#include "runtime/FileDescriptor.h"

#include "FileContents.h"
#include "ScratchDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <functional>
#include <thread>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;
using namespace tolvo;

using tolvo::test::readFile;

namespace {

// Each test traces into a temporary directory of its own, with standard error captured in a file.
class EQLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory.exportAs("TMPDIR");
        savedStderr = dup(STDERR_FILENO);
        const int capture = ::open((directory / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(capture, STDERR_FILENO);
        ::close(capture);
    }
    void TearDown() override {
        EQLog::flush(); // the queued lines still go to the captured stream
        dup2(savedStderr, STDERR_FILENO);
        ::close(savedStderr);
    }

    // Our own folder inside TMPDIR.
    fs::path privateFolder() const { return directory / ("tolvo-" + std::to_string(getuid())); }
    std::string logFile() {
        EQLog::flush();
        return readFile(privateFolder() / "tolvo-diagnostic.log");
    }
    std::string standardError() {
        EQLog::flush();
        return readFile(directory / "stderr.txt");
    }

    test::ScratchDirectory directory{"eqlog"};
    int savedStderr = -1;
};

const std::regex kTime(R"(\[\d{1,2}:\d{2}:\d{2}( ?[AP]M)?\] )");

} // namespace

TEST_F(EQLogTest, FirstLineCreatesTheFileAndLaterLinesAppendInCallOrder) {
    EQLog::trace("single-device processor started — output Speakers @ 48000.0 Hz");
    const std::string first = logFile();
    ASSERT_TRUE(std::regex_search(first, kTime));
    EXPECT_TRUE(first.ends_with("] single-device processor started — output Speakers @ 48000.0 Hz\n"));
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1);

    EQLog::trace([] { return std::string("frames 48000/s · peak 0.5000"); });
    EQLog::trace("");
    const std::string all = logFile();
    std::vector<std::string> lines;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[[^\]]+\] frames 48000/s · peak 0\.5000)")));
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\[[^\]]+\] )")));

    EXPECT_EQ(standardError(),
              "[tolvo] single-device processor started — output Speakers @ 48000.0 Hz\n"
              "[tolvo] frames 48000/s · peak 0.5000\n"
              "[tolvo] \n");
}

TEST_F(EQLogTest, MultiLineMessagesAreWrittenUnchanged) {
    EQLog::trace("one\ntwo");
    EXPECT_EQ(standardError(), "[tolvo] one\ntwo\n");
    EXPECT_TRUE(logFile().ends_with("] one\ntwo\n"));
}

TEST_F(EQLogTest, TheProducerRunsExactlyOnceOnTheCallingThread) {
    int calls = 0;
    const auto caller = std::this_thread::get_id();
    EQLog::trace([&] {
        ++calls;
        EXPECT_EQ(std::this_thread::get_id(), caller);
        return std::string("counted");
    });
    EQLog::flush();
    EXPECT_EQ(calls, 1);
}

TEST_F(EQLogTest, AnUnwritableFileIsSwallowedAndTheOtherSinksStillGetTheLine) {
    std::vector<std::string> observed;
    EQLog::setObserver([&](const std::string& line) { observed.push_back(line); });
    setenv("TMPDIR", (directory / "vanished").c_str(), 1);
    EQLog::trace("still traced");
    EQLog::setObserver(nullptr);
    EXPECT_EQ(standardError(), "[tolvo] still traced\n");
    EXPECT_EQ(observed, std::vector<std::string>{"still traced"});
    EXPECT_FALSE(fs::exists(directory / "vanished"));
}

namespace {

// Something other than a log file of ours, planted under the log's name.
struct PlantedLog {
    const char* name;
    std::function<void(const fs::path& log, const fs::path& victim)> plant;
    bool needsRoot; // making a file owned by someone else
};

const PlantedLog plantedLogs[] = {
    {"LinkToAFile", [](const fs::path& log, const fs::path& victim) { fs::create_symlink(victim, log); }, false},
    {"Fifo", [](const fs::path& log, const fs::path&) { ASSERT_EQ(mkfifo(log.c_str(), 0666), 0); }, false},
    {"Directory", [](const fs::path& log, const fs::path&) { fs::create_directory(log); }, false},
    {"SomeoneElsesFile",
     [](const fs::path& log, const fs::path&) {
         std::ofstream(log) << "theirs\n";
         fs::permissions(log, fs::perms::all);
         ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
     },
     true},
};

} // namespace

TEST_F(EQLogTest, ALogFileThatIsNotARegularFileOfOursIsRefusedOnceWithoutBlocking) {
    for (const PlantedLog& planted : plantedLogs) {
        SCOPED_TRACE(planted.name);
        if (planted.needsRoot && geteuid() != 0) continue;
        const fs::path log = privateFolder() / "tolvo-diagnostic.log";
        const fs::path victim = directory / "victim.txt";
        std::ofstream(victim) << "keep";
        fs::create_directories(privateFolder());
        planted.plant(log, victim);
        // A reader on the pipe: a writer that opened it could then write, or block once it is full.
        FileDescriptor reader(::open(log.c_str(), O_RDONLY | O_NONBLOCK));

        EQLog::trace("first");
        EQLog::trace("second");
        EQLog::flush();
        EXPECT_EQ(readFile(victim), "keep");
        if (fs::is_regular_file(fs::symlink_status(log))) {
            EXPECT_EQ(readFile(log), "theirs\n");
        }
        if (reader && fs::is_fifo(fs::symlink_status(log))) {
            char byte;
            EXPECT_EQ(::read(reader.get(), &byte, 1), 0) << "nothing written into the pipe";
        }
        fs::remove_all(log);
    }
    // Said once for the process, on standard error.
    const std::string err = standardError();
    const std::string refusal = "[tolvo] log file " + (privateFolder() / "tolvo-diagnostic.log").string() + " refused: ";
    EXPECT_NE(err.find(refusal), std::string::npos) << err;
    EXPECT_EQ(err.find(refusal), err.rfind(refusal)) << err;
    EXPECT_NE(err.find("[tolvo] second\n"), std::string::npos);
}

TEST_F(EQLogTest, ASharedTemporaryFolderGetsAFolderOfOurOwnAndNothingUnderTheOldNames) {
    fs::permissions(directory.path(), fs::perms::all | fs::perms::sticky_bit); // like /tmp
    const fs::path victim = directory / "victim.txt";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, directory / "tolvo-diagnostic.log");
    fs::create_directory_symlink(directory / "elsewhere", directory / "tolvo-diagnostics");

    EQLog::trace("into our own folder");
    EXPECT_TRUE(logFile().ends_with("] into our own folder\n"));
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_EQ(fs::status(privateFolder()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The recordings go to the per-user cache folder, on disk, whatever the temporary folder is.
TEST_F(EQLogTest, TheRecordingsFolderIsInTheCacheFolder) {
    struct Case {
        const char* cache; // XDG_CACHE_HOME, or none
        const char* home;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"/srv/cache", "/home/u", fs::path("/srv/cache/tolvo/diagnostics/")},
        {"relative/cache", "/home/u", fs::path("/home/u/.cache/tolvo/diagnostics/")},
        {nullptr, "/home/u", fs::path("/home/u/.cache/tolvo/diagnostics/")},
        {nullptr, nullptr, std::nullopt},
    };
    const char* savedHome = std::getenv("HOME");
    const std::string home = savedHome ? savedHome : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cache ? c.cache : "no XDG_CACHE_HOME");
        c.cache ? setenv("XDG_CACHE_HOME", c.cache, 1) : unsetenv("XDG_CACHE_HOME");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        EXPECT_EQ(EQLog::diagnosticsDirectory(), c.expected);
    }
    unsetenv("XDG_CACHE_HOME");
    if (savedHome) setenv("HOME", home.c_str(), 1);
    EXPECT_FALSE(fs::exists("/srv/cache/tolvo")) << "made by its users, not here";
}

TEST(EQLogDescribe, DoublesRoundTripWithAPointAndBooleansAreWords) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {{48000, "48000.0"}, {44100.5, "44100.5"}, {0.1, "0.1"}, {-6, "-6.0"}, {1e21, "1e+21"}};
    for (const auto& c : cases) EXPECT_EQ(EQLog::describe(c.value), c.text);
    EXPECT_EQ(EQLog::describe(true), "true");
    EXPECT_EQ(EQLog::describe(false), "false");
}
