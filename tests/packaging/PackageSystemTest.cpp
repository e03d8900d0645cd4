#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireRegistry.h"
#include "control/EQSettings.h"

#include "EqualizerResponse.h"
#include "FileContents.h"
#include "ScratchDirectory.h"
#include "SoundServerTest.h"
#include "ToneAnalysis.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace tolvo;
using namespace tolvo::test;
using namespace std::chrono_literals;

namespace {

// A cut at the band the tone sits on: equalized and untouched differ by 9 dB.
constexpr double kToneHz = 2000;
constexpr double kToneDB = -12;
const std::vector<double> kGains{0, 0, 0, -9, 0};

bool installed(const char* tool) {
    const char* path = std::getenv("PATH");
    std::string_view folders = path ? path : "";
    while (!folders.empty()) {
        const auto colon = folders.find(':');
        if (::access((std::string(folders.substr(0, colon)) + "/" + tool).c_str(), X_OK) == 0) return true;
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    }
    return false;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace

// The Debian package as a user gets it: built from this build, unpacked into a scratch root, its
// files checked by the desktop's own validators, and its program run on a private sound server.
class PackageSystemTest : public SoundServerTest {
protected:
    void SetUp() override {
        for (const char* tool :
             {"cpack", "dpkg-deb", "dpkg-shlibdeps", "desktop-file-validate", "appstreamcli", "lintian", "readelf"})
            if (!installed(tool)) GTEST_SKIP() << tool << " is not installed";
        SoundServerTest::SetUp();
        home.exportAs("XDG_CONFIG_HOME", "config");
        home.exportAs("TMPDIR");
    }

    // Builds the package into the scratch folder and unpacks it; answers the package file.
    fs::path buildAndUnpack() {
        const fs::path out = home / "out";
        EXPECT_EQ(ChildProcess::run({"cpack", "--config", TOLVO_CPACK_CONFIG, "-B", out.string()}), 0);
        fs::path package;
        for (const auto& entry : fs::directory_iterator(out))
            if (entry.path().extension() == ".deb") package = entry.path();
        if (package.empty()) return {};
        EXPECT_EQ(ChildProcess::run({"dpkg-deb", "-x", package.string(), root.string()}), 0);
        EXPECT_EQ(ChildProcess::run({"dpkg-deb", "-e", package.string(), (home / "control").string()}), 0);
        return package;
    }

    // What `command` prints on its standard output.
    std::string output(const std::vector<std::string>& command) {
        const fs::path file = home / "output.txt";
        EXPECT_EQ(ChildProcess::run(command, file), 0) << command.front();
        return readFile(file);
    }

    ScratchDirectory home{"package"};
    const fs::path root = home / "root";
};

TEST_F(PackageSystemTest, ThePackageHoldsValidDesktopFilesAndItsProgramStartsAndEqualizes) {
    const fs::path package = buildAndUnpack();
    ASSERT_FALSE(package.empty()) << "cpack made no package";

    const fs::path entry = root / "usr/share/applications/com.tolvo.app.desktop";
    const fs::path metainfo = root / "usr/share/metainfo/com.tolvo.app.metainfo.xml";
    const fs::path icons = root / "usr/share/icons/hicolor";
    for (const fs::path& file : {root / "usr/bin/tolvo", entry, metainfo, icons / "scalable/apps/com.tolvo.app.svg",
                                 icons / "symbolic/apps/com.tolvo.app-on-symbolic.svg",
                                 icons / "symbolic/apps/com.tolvo.app-off-symbolic.svg",
                                 root / "usr/share/doc/tolvo/copyright",
                                 root / "usr/share/doc/tolvo/changelog.Debian.gz",
                                 root / "usr/share/man/man1/tolvo.1.gz"})
        EXPECT_TRUE(fs::is_regular_file(file)) << file << " is not in the package";
    EXPECT_EQ(ChildProcess::run({"desktop-file-validate", entry.string()}), 0);
    EXPECT_EQ(ChildProcess::run({"appstreamcli", "validate", "--no-net", metainfo.string()}), 0);
    EXPECT_EQ(ChildProcess::run({"lintian", "--fail-on", "error", package.string()}), 0) << "lintian found errors";

    // Built as a distribution builds: relocations bound at start and read-only, fortified libc calls.
    const std::string dynamic = output({"readelf", "--dynamic", "--program-headers", "--dyn-syms", "--wide",
                                        (root / "usr/bin/tolvo").string()});
    EXPECT_TRUE(contains(dynamic, "BIND_NOW")) << "not linked with -z now";
    EXPECT_TRUE(contains(dynamic, "GNU_RELRO")) << "not linked with -z relro";
    EXPECT_TRUE(contains(dynamic, "_chk@")) << "no fortified calls";
    EXPECT_EQ(output({(root / "usr/bin/tolvo").string(), "--version"}), "tolvo 1.0\n");

    // Runtime libraries only, found from what the program links.
    const std::string control = readFile(home / "control" / "control");
    for (const char* library : {"libqt6widgets6", "libqt6dbus6", "libpipewire-0.3-0", "libfftw3-single3", "libsystemd0"})
        EXPECT_TRUE(contains(control, library)) << library << " missing from:\n" << control;
    EXPECT_FALSE(contains(control, "-dev")) << control;

    const std::string copyright = readFile(root / "usr/share/doc/tolvo/copyright");
    EXPECT_TRUE(contains(copyright, "License: GPL-3.0-or-later\n"));
    EXPECT_TRUE(contains(readFile(metainfo), "<project_license>GPL-3.0-or-later</project_license>"));
#ifdef TOLVO_FONTS_EMBEDDED
    EXPECT_TRUE(contains(copyright, "License: OFL-1.1\n")) << "the embedded fonts' licence is not named";
    EXPECT_TRUE(contains(copyright, " SIL OPEN FONT LICENSE Version 1.1")) << "nor given in full";
#endif

    // The unpacked program, switched on with a stored cut, on the private sound server.
    EQSettings::saveGains(bandsWithGains(kGains));
    setenv("TOLVO_AUTOSTART", "1", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ChildProcess app({(root / "usr/bin/tolvo").string()});
    unsetenv("TOLVO_AUTOSTART");
    {
        PipeWireConnection observer("tolvo-test-observer");
        PipeWireRegistry registry(observer);
        ASSERT_TRUE(registry.waitUntil(
            [&] {
                for (const PipeWireNode& node : registry.nodes())
                    if (node.description == "TOLVO System Tap") return true;
                return false;
            },
            10s))
            << "the packaged program put up no tap";
    }
    auto player = play(makeTone("tone.wav", kToneHz, 10, kToneDB));
    std::this_thread::sleep_for(1s);
    const fs::path recorded = scratch("speakers.wav");
    auto recorder = record(recorded);
    std::this_thread::sleep_for(1200ms);
    stopRecording(*recorder);
    auto left = Recording::read(recorded).channel(0);
    ASSERT_GT(left.size(), 4800u);
    left.erase(left.begin(), left.begin() + 2400);
    const double gain = levelDB(amplitudeAt(left, 48000, kToneHz), std::pow(10.0, kToneDB / 20));
    RecordProperty("equalized_gain_db", std::to_string(gain));
    EXPECT_NEAR(gain, expectedGainDB(kToneHz, bandsWithGains(kGains), 0, 48000), 0.5);

    app.signal(SIGTERM);
    EXPECT_EQ(app.waitFor(10s), 0);
}
