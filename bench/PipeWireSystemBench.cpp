// The single-device path on a private sound server, against playing directly and against the
// server's own filter-chain module with the same five peaking bands, measured in one run:
// added latency (frames, on one graph clock), CPU while a stream plays and while nothing does,
// resident memory, and late IO callbacks over a long playback. Then the path with a ten-filter
// headphone correction in front of the bands, against the path without one and against the
// filter-chain running the same fifteen biquads. Then the buffered path against the single-device
// path, the sound server's CPU counted with ours, at 44.1 and 48 kHz.
//
//   tolvo-pipewire-bench [seconds of the late-callback run, default 60] [buffered: that comparison only]

#include "audio/BufferedEQProcessor.h"
#include "audio/SystemEQProcessor.h"
#include "audio/pipewire/PipeWireGraph.h"
#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireFilter.h"
#include "audio/pipewire/PipeWireRegistry.h"
#include "dsp/EQConfig.h"
#include "dsp/RenderTiming.h"
#include "runtime/DeterministicMainLoop.h"

#include "ChildProcess.h"
#include "PrivateSoundServer.h"
#include "PublishedProfile.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

using namespace tolvo;
using namespace tolvo::test;
using namespace std::chrono_literals;

namespace {

const std::vector<double> kGains{6, -6, 4, -4, 3};

std::vector<EQBand> bands() {
    std::vector<EQBand> result = EQConfig::defaultConfig().bands;
    for (std::size_t i = 0; i < result.size(); ++i) result[i].gain = kGains[i];
    return result;
}

// The graph position at which a node's output first carries sound.
struct OnsetProbe {
    std::atomic<uint64_t> onset{0};
    std::atomic<bool> heard{false};
    PipeWireFilter::Process process() {
        return [this](float* const* inputs, float* const*, uint32_t frames, uint64_t position, uint32_t) {
            if (heard) return;
            for (uint32_t f = 0; f < frames; ++f) {
                if (std::fabs(inputs[0][f]) > 1e-3f) {
                    onset = position + f;
                    heard = true;
                    return;
                }
            }
        };
    }
};

double cpuSecondsOfSelf() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double cpuSecondsOf(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

struct Bench {
    PrivateSoundServer& server;
    PipeWireConnection connection{"tolvo-bench-observer"};
    PipeWireRegistry registry{connection};
    uint32_t speakers = registry.nodeNamed("speakers")->id;

    std::string tone(const std::string& name, double seconds, double lead, unsigned rate = 48000) {
        const std::string file = (server.directory() / name).string();
        ChildProcess::run({"sox", "-q", "-n", "-r", std::to_string(rate), "-c", "2", "-b", "16", file, "synth",
                           std::to_string(seconds), "sine", "1000", "gain", "-12", "pad", std::to_string(lead)});
        return file;
    }

    std::optional<PipeWireNode> streamOf(int pid) {
        std::optional<PipeWireNode> found;
        registry.waitUntil([&] {
            for (const PipeWireNode& node : registry.nodes()) {
                auto client = registry.client(node.clientId);
                if (node.mediaClass == "Stream/Output/Audio" && client && client->processId == pid) found = node;
            }
            return found.has_value();
        }, 5s);
        return found;
    }

    std::unique_ptr<PipeWireFilter> probe(const std::string& name, uint32_t source, bool monitor, OnsetProbe& onset) {
        PipeWireFilter::Options options;
        options.nodeName = options.description = name;
        options.sourceNode = source;
        options.sourceIsMonitor = monitor;
        auto filter = std::make_unique<PipeWireFilter>(connection, registry, options, onset.process());
        registry.waitUntil([&] { return filter->inputLinks() == 2; }, 3s);
        return filter;
    }

    // Frames from the player's own output to the speakers' monitor.
    long long delay(const std::string& target = {}) {
        OnsetProbe atPlayer, atSpeakers;
        auto speakersProbe = probe("probe-speakers", speakers, true, atSpeakers);
        std::vector<std::string> args{"pw-play"};
        if (!target.empty()) args.insert(args.end(), {"--target", target});
        args.push_back(tone("click.wav", 0.5, 0.5));
        ChildProcess player(args);
        auto stream = streamOf(player.pid());
        if (!stream) return -1;
        auto playerProbe = probe("probe-player", stream->id, false, atPlayer);
        registry.waitUntil([&] { return atPlayer.heard && atSpeakers.heard; }, 5s);
        player.wait();
        if (!atPlayer.heard || !atSpeakers.heard) return -1;
        return (long long)atSpeakers.onset - (long long)atPlayer.onset;
    }

    // CPU share of one core used by `cpu` while a tone of `seconds` plays.
    template <typename Cpu>
    double cpuWhilePlaying(Cpu cpu, double seconds, const std::string& target = {}, unsigned rate = 48000) {
        std::vector<std::string> args{"pw-play"};
        if (!target.empty()) args.insert(args.end(), {"--target", target});
        args.push_back(tone("steady.wav", seconds + 1, 0, rate));
        ChildProcess player(args);
        std::this_thread::sleep_for(500ms);
        const double before = cpu();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double used = cpu() - before;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        player.wait();
        return 100.0 * used / wall;
    }
};

// One of the filter-chain's builtin biquads.
struct ChainNode {
    const char* label; // bq_peaking, bq_lowshelf, bq_highshelf
    double frequency, q, gain;
};

// The five bands, after the correction's filters when there is one.
std::vector<ChainNode> chainNodes(const std::optional<CorrectionProfile>& correction) {
    std::vector<ChainNode> nodes;
    if (correction) {
        for (const CorrectionFilter& filter : correction->filters) {
            const char* label = filter.type == CorrectionFilter::Type::lowShelfQ    ? "bq_lowshelf"
                                : filter.type == CorrectionFilter::Type::highShelfQ ? "bq_highshelf"
                                                                                     : "bq_peaking";
            nodes.push_back({label, filter.frequency, filter.q.value_or(CorrectionFilter::defaultQ), filter.gain});
        }
    }
    const auto& config = EQConfig::defaultConfig().bands;
    for (int i = 0; i < 5; ++i) nodes.push_back({"bq_peaking", config[i].frequency, 1.4, kGains[i]});
    return nodes;
}

std::string filterChainConfig(const std::filesystem::path& directory, const std::vector<ChainNode>& chain,
                              const std::string& name) {
    std::ostringstream nodes, links;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        nodes << "{ type = builtin name = f" << i << " label = " << chain[i].label << " control = { \"Freq\" = "
              << chain[i].frequency << " \"Q\" = " << chain[i].q << " \"Gain\" = " << chain[i].gain << " } }\n";
        if (i > 0) links << "{ output = \"f" << i - 1 << ":Out\" input = \"f" << i << ":In\" }\n";
    }
    const auto path = directory / (name + ".conf");
    std::ofstream(path) << "context.properties = { log.level = 0 }\n"
                           "context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert\n"
                           "  support.* = support/libspa-support }\n"
                           "context.modules = [\n"
                           "  { name = libpipewire-module-rt flags = [ ifexists nofail ] }\n"
                           "  { name = libpipewire-module-protocol-native }\n"
                           "  { name = libpipewire-module-client-node }\n"
                           "  { name = libpipewire-module-adapter }\n"
                           "  { name = libpipewire-module-filter-chain args = {\n"
                           "      node.description = \"Reference EQ\"\n"
                           "      filter.graph = { nodes = [\n"
                        << nodes.str() << "] links = [\n"
                        << links.str()
                        << "] }\n"
                           "      audio.channels = 2 audio.position = [ FL FR ]\n"
                           "      capture.props = { node.name = \""
                        << name << "\" media.class = Audio/Sink }\n"
                           "      playback.props = { node.name = \""
                        << name << "-output\" node.passive = true\n"
                           "                         target.object = \"speakers\" }\n"
                           "  } }\n"
                           "]\n";
    return path.string();
}

} // namespace

int daemonPid(const PrivateSoundServer& server) {
    std::ifstream file(server.directory() / "pipewire.pid");
    int pid = 0;
    file >> pid;
    return pid;
}

// CPU of this process and the sound server together while a tone plays through the buffered path
// and through the single-device path, alternated and the least of three runs each, at the two
// common rates.
void compareBufferedPath(PrivateSoundServer& server, Bench& bench) {
    const int daemon = daemonPid(server);
    const auto both = [&] { return cpuSecondsOfSelf() + cpuSecondsOf(daemon); };
    std::printf("\nbuffered path against the single-device path, TOLVO and the sound server counted, least of 3 runs\n"
                "%-8s %18s %14s %8s\n",
                "rate", "single-device cpu %", "buffered cpu %", "ratio");
    for (const unsigned rate : {44100U, 48000U}) {
        server.forceRate(rate);
        std::this_thread::sleep_for(300ms);
        double single = 1e9, buffered = 1e9;
        for (int round = 0; round < 3; ++round) {
            {
                SystemEQProcessor processor(5);
                processor.start(bands(), 0);
                single = std::min(single, bench.cpuWhilePlaying(both, 5, {}, rate));
                processor.stop();
            }
            BufferedEQProcessor processor(5, 125);
            processor.start(bands(), 0);
            buffered = std::min(buffered, bench.cpuWhilePlaying(both, 5, {}, rate));
            processor.stop();
        }
        std::printf("%-8u %18.2f %14.2f %8.2f\n", rate, single, buffered, single > 0 ? buffered / single : 0.0);
    }
    server.forceRate(0);
}

int main(int argc, char** argv) {
    const double lateSeconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const bool bufferedOnly = argc > 2 && std::string(argv[2]) == "buffered";
    PrivateSoundServer server;
    std::filesystem::create_directories(server.directory() / "tmp");
    setenv("TMPDIR", (server.directory() / "tmp").c_str(), 1);
    DeterministicMainLoop loop;
    graph::install(std::make_shared<PipeWireGraph>());
    Bench bench{server};
    if (bufferedOnly) {
        compareBufferedPath(server, bench);
        graph::install(nullptr);
        return 0;
    }

    ChildProcess reference({"pipewire", "-c", filterChainConfig(server.directory(), chainNodes(std::nullopt), "reference-eq")});
    bench.registry.waitUntil([&] { return bench.registry.nodeNamed("reference-eq").has_value(); }, 5s);

    std::printf("%-8s %14s %14s %12s %18s %8s\n", "quantum", "direct frames", "TOLVO frames", "TOLVO cpu %",
                "filter-chain cpu %", "ratio");
    for (const int quantum : {1024, 256}) {
        server.forceQuantum(quantum);
        std::this_thread::sleep_for(300ms);
        const long long direct = bench.delay();
        double tolvoCpu = 0;
        long long through = -1;
        {
            SystemEQProcessor processor(5);
            processor.start(bands(), 0);
            through = bench.delay();
            tolvoCpu = bench.cpuWhilePlaying(cpuSecondsOfSelf, 10);
            processor.stop();
        }
        const double referenceCpu =
            bench.cpuWhilePlaying([&] { return cpuSecondsOf(reference.pid()); }, 10, "reference-eq");
        std::printf("%-8d %14lld %14lld %12.2f %18.2f %8.2f\n", quantum, direct, through, tolvoCpu, referenceCpu,
                    referenceCpu > 0 ? tolvoCpu / referenceCpu : 0.0);
    }
    // The reference's own output stream is another application's: the tap would take it, and it
    // keeps its graph running. Idle is measured without it.
    reference.signal(SIGTERM);
    reference.wait();

    const CorrectionProfile correction = test::publishedProfile();
    ChildProcess corrected(
        {"pipewire", "-c", filterChainConfig(server.directory(), chainNodes(correction), "reference-eq-15")});
    bench.registry.waitUntil([&] { return bench.registry.nodeNamed("reference-eq-15").has_value(); }, 5s);
    std::printf("\nwith a correction of 10 filters in front of the 5 bands (15 biquads), least of 3 runs\n%-8s %15s %16s %8s %18s %8s\n",
                "quantum", "TOLVO 5 cpu %", "TOLVO 15 cpu %", "cost", "filter-chain cpu %", "ratio");
    for (const int quantum : {1024, 256}) {
        server.forceQuantum(quantum);
        std::this_thread::sleep_for(300ms);
        // Alternated, and the least of three runs each: other work on the machine only adds.
        double cpu[2] = {1e9, 1e9}, referenceCpu = 1e9;
        for (int round = 0; round < 3; ++round) {
            for (const bool withCorrection : {false, true}) {
                SystemEQProcessor processor(5);
                if (withCorrection) processor.setCorrection(correction);
                processor.start(bands(), 0);
                cpu[withCorrection] = std::min(cpu[withCorrection], bench.cpuWhilePlaying(cpuSecondsOfSelf, 5));
                processor.stop();
            }
            referenceCpu = std::min(referenceCpu, bench.cpuWhilePlaying([&] { return cpuSecondsOf(corrected.pid()); }, 5,
                                                                        "reference-eq-15"));
        }
        std::printf("%-8d %15.2f %16.2f %8.2f %18.2f %8.2f\n", quantum, cpu[0], cpu[1], cpu[0] > 0 ? cpu[1] / cpu[0] : 0.0,
                    referenceCpu, referenceCpu > 0 ? cpu[1] / referenceCpu : 0.0);
    }
    server.forceQuantum(0);
    corrected.signal(SIGTERM);
    corrected.wait();
    compareBufferedPath(server, bench);

    SystemEQProcessor processor(5);
    processor.start(bands(), 0);
    std::this_thread::sleep_for(7s); // the session manager suspends idle nodes after 5 s
    processor.timing().snapshot();
    const double idleBefore = cpuSecondsOfSelf();
    std::this_thread::sleep_for(5s);
    const double idle = 100.0 * (cpuSecondsOfSelf() - idleBefore) / 5.0;
    const long long idleCallbacks = processor.timing().snapshot().callbacks;
    processor.timing().snapshot();
    bench.cpuWhilePlaying(cpuSecondsOfSelf, lateSeconds);
    const RenderTiming::Snapshot timing = processor.timing().snapshot();
    std::printf("idle cpu %% (nothing playing): %.2f, IO callbacks meanwhile: %lld\nresident memory: %ld KiB\n"
                "late callbacks over %.0f s: %lld of %lld\n",
                idle, idleCallbacks, residentKiB(), lateSeconds, (long long)timing.lateCallbacks, (long long)timing.callbacks);
    processor.stop();
    graph::install(nullptr);
    return 0;
}
