#pragma once

#include "runtime/FileDescriptor.h"
#include "runtime/MainLoop.h"
#include "runtime/SerialQueue.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace tolvo {

// Keeps the last few seconds of audio twice, as it entered the equalizer (raw) and as it left it
// (processed), and writes them on request as 32-bit float WAV files with a short context text, so
// a listening problem can be examined sample by sample afterwards. In continuous mode an event
// labelled "chunk" is written periodically and only the newest events are kept.
//
// Always held by shared_ptr (see create()): the continuous-capture timer refers to the recorder
// weakly, so a tick after the recorder is gone does nothing.
class DiagnosticRecorder : public std::enable_shared_from_this<DiagnosticRecorder> {
public:
    struct EventFiles {
        std::filesystem::path raw;
        std::filesystem::path processed;
        std::filesystem::path context;
    };

    // seconds × sampleRate (truncated) frames of `channels` samples per ring, allocated and zeroed
    // here. Throws std::invalid_argument when that is less than one frame or channels < 1.
    static std::shared_ptr<DiagnosticRecorder> create(double seconds, int channels, double sampleRate);

    // Stops the timer and waits for queued events to be written.
    ~DiagnosticRecorder();

    DiagnosticRecorder(const DiagnosticRecorder&) = delete;
    DiagnosticRecorder& operator=(const DiagnosticRecorder&) = delete;

    // --- Real-time thread -------------------------------------------------------------------------

    // Appends `frames` interleaved frames of each signal. Never waits: no lock, no system call, no
    // allocation. More frames than the capacity leave the most recent capacity frames.
    void push(const float* raw, const float* processed, std::size_t frames) noexcept;
    // As push, for a stereo recorder given each signal as two planar channels.
    void pushPlanar(const float* rawLeft, const float* rawRight, const float* left, const float* right,
                    std::size_t frames) noexcept;

    // Any thread. While off, push keeps nothing (on at construction).
    void setRecording(bool on) noexcept { recording_.store(on, std::memory_order_relaxed); }

    // --- Control threads --------------------------------------------------------------------------

    // Writes "S-label-raw.wav", "S-label-processed.wav" and "S-label-context.txt" into `directory`
    // (made if missing; a link or someone else's folder is refused), S being the UTC time as
    // 2025-03-14T09-26-53Z. The rings are copied while the audio thread goes on writing: frames it
    // overwrites meanwhile are dropped from the oldest end, so the event may hold a little less
    // than the capacity. Each file is written under a hidden partial name and renamed into place
    // when complete, the context file last. Empty when nothing was pushed yet (or the copy was
    // stalled for the ring's whole length), or when a file could not be written (traced; nothing of
    // the event is left then).
    std::optional<EventFiles> markEvent(const std::string& label, const std::filesystem::path& directory,
                                        const std::string& extraContext);

    // Main thread. Every `chunkSeconds` (first tick one period from now) asks `contextProvider` for
    // the extra context and, on the diagnostics queue, writes a "chunk" event into `directory`, then
    // keeps only the newest `retainChunks` events, and of those only the newest that fit in
    // `maxBytes` together (the oldest go first). A tick with no frame pushed since the last chunk
    // written writes nothing. Replaces an earlier timer. Without a directory (no usable cache
    // folder) nothing is scheduled.
    void startContinuousCapture(std::optional<std::filesystem::path> directory, double chunkSeconds,
                                std::size_t retainChunks, std::function<std::string()> contextProvider,
                                std::uint64_t maxBytes = UINT64_MAX);
    // Main thread. Stops the timer; an event already queued is still written.
    void stopContinuousCapture();

    // Waits until every event queued so far has been written and pruned.
    void flushPendingWork();

    // Removes every recording in `directory`: the events, complete or not, and partial files.
    // Nothing else there is touched.
    static void removeRecordings(const std::filesystem::path& directory);

private:
    template <typename Store>
    void append(std::size_t frames, Store&& store) noexcept;

    // The frames [end - frames, end) of each signal, interleaved.
    struct Capture {
        std::vector<float> raw, processed;
        std::size_t frames = 0;
        std::uint64_t end = 0;
    };

    DiagnosticRecorder(double seconds, int channels, double sampleRate);

    // Copies the rings from behind the audio thread's position.
    Capture capture() const;
    std::optional<EventFiles> writeEvent(const Capture& captured, const std::string& label,
                                         const std::filesystem::path& directory, const std::string& extraContext);
    // Diagnostics queue.
    void writeChunk(const std::filesystem::path& directory, std::size_t retainChunks, std::uint64_t maxBytes,
                    const std::string& context);

    // The 44-byte header and the samples, to a file opened for writing.
    static std::error_code writeWAV(std::span<const float> samples, int channels, double sampleRate,
                                    const FileDescriptor& to);
    // Keeps the newest `keepingNewest` complete events (those with a context file), and of those the
    // newest that take at most `maxBytes` together; removes the recordings and partial files that
    // an event cut short left behind.
    static void prune(const std::filesystem::path& directory, std::size_t keepingNewest, std::uint64_t maxBytes);

    const std::size_t capacityFrames_;
    const int channels_;
    const double sampleRate_;
    // Frame n of the stream lives in slot n % capacity. The audio thread announces in claimed_ how
    // far it is about to write, then writes the samples, then publishes that position in written_;
    // a copy takes the frames below written_ slice by slice, newest first, and ends where a claim
    // has since come round. Samples are atomics on both sides so that racing the audio thread is
    // defined behaviour.
    std::vector<std::atomic<float>> rawRing_;
    std::vector<std::atomic<float>> processedRing_;
    std::atomic<std::uint64_t> claimed_{0};
    std::atomic<std::uint64_t> written_{0};
    std::atomic<bool> recording_{true};
    // Where the last chunk written ended (diagnostics queue only).
    std::uint64_t chunkedUpTo_ = 0;
    std::optional<MainLoop::TimerId> flushTimer_;
    // Last, so that it is gone before anything a queued event still uses.
    SerialQueue flushQueue_;
};

} // namespace tolvo
