#include "audio/pipewire/PipeWireSession.h"

#include "audio/pipewire/PipeWireStreamRouter.h"

#include <unistd.h>

#include <pipewire/keys.h>

#include <cerrno>

namespace tolvo {

namespace {
constexpr std::uint32_t kGlobalBits = 24;
constexpr std::uint32_t kGlobalMask = (1U << kGlobalBits) - 1;
} // namespace

PipeWireSession::PipeWireSession(const std::string& clientName, std::uint32_t generation)
    : connection_(std::make_unique<PipeWireConnection>(clientName)),
      registry_(std::make_unique<PipeWireRegistry>(*connection_)),
      generation_(generation) {
    PipeWireStreamRouter::clearLeftovers(*connection_, *registry_); // of a run that was killed
}

PipeWireSession::~PipeWireSession() {
    {
        // Under the loop lock no listener of the registry runs while it goes.
        PipeWireConnection::Lock lock(*connection_);
        registry_.reset();
    }
    connection_.reset();
}

int PipeWireSession::statusOfError(int error) noexcept {
    if (error < 0) error = -error;
    return error != 0 ? error : EIO;
}

std::uint32_t PipeWireSession::objectID(std::uint32_t globalId) const noexcept {
    return (generation_ << kGlobalBits) | (globalId & kGlobalMask);
}

std::optional<std::uint32_t> PipeWireSession::globalID(std::uint32_t object) const noexcept {
    if ((object >> kGlobalBits) != generation_) return std::nullopt;
    return object & kGlobalMask;
}

int PipeWireSession::processOf(const PipeWireClient& client) noexcept {
    return client.verifiedProcessId != 0 ? client.verifiedProcessId : client.processId;
}

int PipeWireSession::processOfNode(const PipeWireNode& node) const {
    if (node.clientId == 0) return 0;
    const std::optional<PipeWireClient> client = registry_->client(node.clientId);
    return client ? processOf(*client) : 0;
}

std::string PipeWireSession::applicationOfNode(const PipeWireNode& node) const {
    const std::optional<PipeWireClient> client =
        node.clientId != 0 ? registry_->client(node.clientId) : std::optional<PipeWireClient>{};
    const auto nodeSays = [&](const char* key) {
        const auto it = node.properties.find(key);
        return it != node.properties.end() ? it->second : std::string();
    };
    std::string name = nodeSays(PW_KEY_APP_PROCESS_BINARY);
    if (name.empty() && client) name = client->processBinary;
    if (name.empty()) name = nodeSays(PW_KEY_APP_NAME);
    if (name.empty() && client) name = client->applicationName;
    return name;
}

bool PipeWireSession::isOwnNode(const PipeWireNode& node) const { return processOfNode(node) == getpid(); }

std::optional<PipeWireNode> PipeWireSession::userSink(const std::string& nodeName) const {
    if (nodeName.empty()) return std::nullopt;
    std::optional<PipeWireNode> node = registry_->nodeNamed(nodeName);
    if (!node || node->mediaClass != "Audio/Sink" || isOwnNode(*node)) return std::nullopt;
    return node;
}

std::optional<PipeWireNode> PipeWireSession::defaultSink() const {
    const PipeWireDefaults defaults = registry_->defaults();
    if (auto sink = userSink(defaults.audioSink)) return sink;
    return userSink(defaults.configuredAudioSink);
}

double PipeWireSession::graphRate() const {
    const PipeWireClockSettings clock = registry_->clockSettings();
    if (clock.forceRate != 0) return clock.forceRate;
    if (clock.rate != 0) return clock.rate;
    return 48000.0;
}

} // namespace tolvo
