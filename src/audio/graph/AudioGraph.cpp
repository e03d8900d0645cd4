/*
 * Holds the installed graph behind a mutex; callers get a shared reference, which keeps theirs
 * alive when another replaces it.
 */
#include "audio/graph/AudioGraph.h"

#include <mutex>

namespace tolvo::graph {

namespace {
std::mutex installMutex;
std::shared_ptr<AudioGraph> installedGraph;
} // namespace

void install(std::shared_ptr<AudioGraph> graph) {
    std::lock_guard guard(installMutex);
    installedGraph = std::move(graph);
}

std::shared_ptr<AudioGraph> installed() {
    std::lock_guard guard(installMutex);
    return installedGraph;
}

} // namespace tolvo::graph
