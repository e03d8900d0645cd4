#include "diagnostics/DiagnosticRecorder.h"

#include "diagnostics/EQLog.h"
#include "runtime/Clock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

namespace tolvo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHeaderBytes = 44;
constexpr const char* kRawSuffix = "-raw.wav";
constexpr const char* kProcessedSuffix = "-processed.wav";
constexpr const char* kContextSuffix = "-context.txt";
constexpr const char* kPartialSuffix = ".partial";
// Recordings without a context file this old are left over (a write cut short), not in progress.
constexpr auto kIncompleteAge = std::chrono::seconds(30);
// An event copies the rings in slices this long, newest first, looking after each one whether the
// audio thread has come round to it; there it stops, every older frame being overwritten too.
constexpr std::uint64_t kSliceFrames = 4096;

void putLE16(unsigned char* at, std::uint16_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

// Lowest byte first whatever the host's own order: 0x12345678 becomes 78 56 34 12.
void putLE32(unsigned char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// A folder given with a trailing slash would be followed even if it were a link.
fs::path withoutTrailingSlash(const fs::path& directory) {
    // "/tmp/a/" has an empty filename, so its parent path "/tmp/a" is used; "/tmp/a" is returned
    // as it is.
    return directory.has_filename() ? directory : directory.parent_path();
}

// The event folder, opened without following a link (the folder above may be shared) and refused
// when it belongs to someone else. It holds what the user heard: only its owner may look inside.
FileDescriptor openEventDirectory(const fs::path& directory, std::error_code& error) {
    FileDescriptor folder(::open(withoutTrailingSlash(directory).c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!folder || ::fstat(folder.get(), &info) != 0) {
        error = lastSystemError();
        return FileDescriptor();
    }
    if (info.st_uid != getuid()) {
        error = std::make_error_code(std::errc::operation_not_permitted);
        return FileDescriptor();
    }
    if ((info.st_mode & 0077) != 0) ::fchmod(folder.get(), 0700); // made with the process's umask
    return folder;
}

// Each file of an event is written under this hidden name beside its own and renamed into place
// once complete, so a reader, or a full disk, never leaves half a file under the real name.
std::string partialName(const std::string& name) { return "." + name + kPartialSuffix; }

// A new file (never one planted under the name, which would be a link or a pipe) written by `fill`.
std::error_code writePartial(const FileDescriptor& folder, const std::string& name,
                             const std::function<std::error_code(const FileDescriptor&)>& fill) {
    const std::string partial = partialName(name);
    ::unlinkat(folder.get(), partial.c_str(), 0); // left by a run that ended abruptly
    // With O_EXCL the open fails if the name exists again after the unlink, and mode 0600 keeps
    // the recording readable by its owner alone.
    FileDescriptor file(::openat(folder.get(), partial.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file) return lastSystemError();
    std::error_code error = fill(file);
    // The file is closed in either case, as a write error may show up only then; an earlier error
    // from the fill takes precedence.
    if (const std::error_code closed = file.close(); !error) error = closed;
    return error;
}

// Writes every file, then renames them into place in order (the context file last, so an event
// with a context file is complete). A failure removes whatever this event left.
std::error_code writeEventFiles(const FileDescriptor& folder, const std::vector<std::string>& names,
                                const std::vector<std::function<std::error_code(const FileDescriptor&)>>& fills) {
    std::error_code error;
    // Names and fills are matched by index, so both lists must have the same length and order. The
    // first failure ends the loop, before any file has its real name.
    for (std::size_t i = 0; i < names.size() && !error; ++i) error = writePartial(folder, names[i], fills[i]);
    // Counts the files that already bear their real names. It stands still when a rename fails, so
    // the cleanup knows how far to go: if the third rename fails it is 2, and the first two files
    // are removed again.
    std::size_t renamed = 0;
    while (!error && renamed < names.size()) {
        const std::string& name = names[renamed];
        if (::renameat(folder.get(), partialName(name).c_str(), folder.get(), name.c_str()) != 0)
            error = lastSystemError();
        else
            ++renamed;
    }
    if (error) {
        // Covers names whose partial file was never made or has already been renamed; those
        // removals fail harmlessly and the first error is still the one returned.
        for (const std::string& name : names) ::unlinkat(folder.get(), partialName(name).c_str(), 0);
        for (std::size_t i = 0; i < renamed; ++i) ::unlinkat(folder.get(), names[i].c_str(), 0);
    }
    return error;
}

// The wall time as the file-name stamp (2025-03-14T09-26-53Z) and the context's time
// (2025-03-14 09:26:53 +0000).
struct Stamps {
    std::string fileName;
    std::string context;
};

// Both texts come from one instant, so file name and context agree. The patterns use numeric
// fields only, which keeps them independent of the locale, and the file name has hyphens where the
// time would have colons.
Stamps stampsFor(Clock::WallTime now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char fileName[32];
    char context[32];
    std::strftime(fileName, sizeof fileName, "%Y-%m-%dT%H-%M-%SZ", &utc);
    std::strftime(context, sizeof context, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return {fileName, context};
}

// "%.1f" without the C library's locale, which the toolkit sets from the environment.
std::string oneDecimal(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return {buffer, result.ptr};
}

std::size_t capacityFor(double seconds, int channels, double sampleRate) {
    // Part frames are dropped: 0.5 s at 44101 Hz is 22050.5 and gives 22050 frames.
    const double frames = std::trunc(seconds * sampleRate);
    // The channel test comes first because the last one divides by the channel count. The upper
    // limit keeps frames × channels × sizeof(float) within size_t, which the ring allocation and
    // the byte counts in push rely on; NaN and infinity are caught by isfinite.
    if (channels < 1 || !std::isfinite(frames) || frames < 1 ||
        frames > static_cast<double>(std::numeric_limits<std::size_t>::max() / sizeof(float) / static_cast<std::size_t>(channels))) {
        throw std::invalid_argument("diagnostic recorder needs at least one frame of at least one channel");
    }
    return static_cast<std::size_t>(frames);
}

// The rings' samples are read while the audio thread may write them.
void storeSamples(std::atomic<float>* to, const float* from, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) to[i].store(from[i], std::memory_order_relaxed);
}

void storeInterleaved(std::atomic<float>* to, const float* left, const float* right, std::size_t frames) noexcept {
    for (std::size_t i = 0; i < frames; ++i) {
        to[2 * i].store(left[i], std::memory_order_relaxed);
        to[2 * i + 1].store(right[i], std::memory_order_relaxed);
    }
}

void loadSamples(const std::atomic<float>* from, float* to, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) to[i] = from[i].load(std::memory_order_relaxed);
}

std::string removingAll(std::string text, const std::string& piece) {
    // The search resumes where the piece was cut out, so text that moved up into that place is
    // examined too. The piece must not be empty: it would be found forever without shortening the
    // text.
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) text.erase(at, piece.size());
    return text;
}

} // namespace

std::shared_ptr<DiagnosticRecorder> DiagnosticRecorder::create(double seconds, int channels, double sampleRate) {
    // The constructor is private, so make_shared could not call it. The shared_ptr made here is
    // also what gives weak_from_this something to refer to.
    return std::shared_ptr<DiagnosticRecorder>(new DiagnosticRecorder(seconds, channels, sampleRate));
}

DiagnosticRecorder::DiagnosticRecorder(double seconds, int channels, double sampleRate)
    : capacityFrames_(capacityFor(seconds, channels, sampleRate)),
      channels_(channels),
      sampleRate_(sampleRate),
      rawRing_(capacityFrames_ * static_cast<std::size_t>(channels)),
      processedRing_(rawRing_.size()),
      flushQueue_("com.tolvo.app.diagnostics", SerialQueue::Priority::utility) {}

DiagnosticRecorder::~DiagnosticRecorder() {
    // The last reference may be dropped on any thread, while the timer belongs to the main loop;
    // without a loop there is nothing to stop it on.
    if (flushTimer_ && MainLoop::hasCurrent()) {
        MainLoop& loop = MainLoop::current();
        if (loop.isMainThread()) {
            loop.stopTimer(*flushTimer_);
        } else {
            // Captures the timer's id by value and not the recorder, which is gone by the time
            // this runs. A tick that comes in between finds the weak reference expired.
            loop.post([id = *flushTimer_] { MainLoop::current().stopTimer(id); });
        }
    }
    // Queued events hold a plain pointer to this recorder; they run before the rings go.
    flushQueue_.drain();
}

// --- Real-time thread --------------------------------------------------------------------------------

// Claims `frames` new frames and has `store(slot, from, run)` write frames [from, from + run) of
// the push into the rings' slots [slot, slot + run), which never wrap.
template <typename Store>
void DiagnosticRecorder::append(std::size_t frames, Store&& store) noexcept {
    const std::uint64_t begin = written_.load(std::memory_order_relaxed); // this thread's own
    const std::uint64_t end = begin + frames;
    // Announced before any sample changes: a copy that reads one of the new samples sees it.
    claimed_.store(end, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    // Frames that would be overwritten within this same push are skipped.
    const std::size_t skipped = frames > capacityFrames_ ? frames - capacityFrames_ : 0;
    std::size_t slot = static_cast<std::size_t>((begin + skipped) % capacityFrames_);
    for (std::size_t from = skipped; from < frames;) {
        const std::size_t run = std::min(frames - from, capacityFrames_ - slot);
        store(slot, from, run);
        from += run;
        slot = slot + run == capacityFrames_ ? 0 : slot + run;
    }
    written_.store(end, std::memory_order_release);
}

void DiagnosticRecorder::push(const float* raw, const float* processed, std::size_t frames) noexcept {
    if (frames == 0 || !recording_.load(std::memory_order_relaxed)) return;
    const auto channels = static_cast<std::size_t>(channels_);
    append(frames, [&](std::size_t slot, std::size_t from, std::size_t run) {
        storeSamples(&rawRing_[slot * channels], raw + from * channels, run * channels);
        storeSamples(&processedRing_[slot * channels], processed + from * channels, run * channels);
    });
}

void DiagnosticRecorder::pushPlanar(const float* rawLeft, const float* rawRight, const float* left,
                                    const float* right, std::size_t frames) noexcept {
    if (frames == 0 || channels_ != 2 || !recording_.load(std::memory_order_relaxed)) return;
    append(frames, [&](std::size_t slot, std::size_t from, std::size_t run) {
        storeInterleaved(&rawRing_[2 * slot], rawLeft + from, rawRight + from, run);
        storeInterleaved(&processedRing_[2 * slot], left + from, right + from, run);
    });
}

// --- Control threads ---------------------------------------------------------------------------------

DiagnosticRecorder::Capture DiagnosticRecorder::capture() const {
    const auto channels = static_cast<std::size_t>(channels_);
    Capture captured;
    // Made ready first: from the moment the position is read, the audio thread is catching up.
    captured.raw.resize(rawRing_.size());
    captured.processed.resize(rawRing_.size());
    captured.end = written_.load(std::memory_order_acquire);
    const std::uint64_t first = captured.end - std::min<std::uint64_t>(captured.end, capacityFrames_);
    std::uint64_t oldest = first; // of the frames copied intact
    for (std::uint64_t sliceEnd = captured.end; sliceEnd > first;) {
        const auto endSlot = static_cast<std::size_t>((sliceEnd - 1) % capacityFrames_) + 1; // no wrap within
        const auto run = std::min<std::uint64_t>({kSliceFrames, sliceEnd - first, endSlot});
        const std::uint64_t sliceStart = sliceEnd - run;
        const auto at = static_cast<std::size_t>(sliceStart - first) * channels;
        const std::size_t slot = endSlot - static_cast<std::size_t>(run);
        loadSamples(&rawRing_[slot * channels], &captured.raw[at], static_cast<std::size_t>(run) * channels);
        loadSamples(&processedRing_[slot * channels], &captured.processed[at], static_cast<std::size_t>(run) * channels);
        // Pairs with the fence in push: had this slice read a sample of a later push, that push's
        // claim shows here, and the frames it may have overwritten are dropped with all older ones.
        std::atomic_thread_fence(std::memory_order_acquire);
        const std::uint64_t claimed = claimed_.load(std::memory_order_relaxed);
        const std::uint64_t intact = claimed - std::min<std::uint64_t>(claimed, capacityFrames_);
        if (intact > sliceStart) {
            oldest = std::min(intact, sliceEnd);
            break;
        }
        sliceEnd = sliceStart;
    }
    captured.frames = static_cast<std::size_t>(captured.end - oldest);
    const auto dropped = static_cast<std::ptrdiff_t>((oldest - first) * channels);
    for (std::vector<float>* samples : {&captured.raw, &captured.processed}) {
        samples->resize(static_cast<std::size_t>(captured.end - first) * channels);
        samples->erase(samples->begin(), samples->begin() + dropped);
    }
    return captured;
}

std::optional<DiagnosticRecorder::EventFiles> DiagnosticRecorder::markEvent(const std::string& label,
                                                                            const fs::path& directory,
                                                                            const std::string& extraContext) {
    return writeEvent(capture(), label, directory, extraContext);
}

std::optional<DiagnosticRecorder::EventFiles> DiagnosticRecorder::writeEvent(const Capture& captured,
                                                                             const std::string& label,
                                                                             const fs::path& directory,
                                                                             const std::string& extraContext) {
    const std::size_t frames = captured.frames;
    if (frames < 1) return std::nullopt;

    std::error_code ignored; // what matters is whether it can be opened
    fs::create_directories(directory, ignored);
    std::error_code error;
    const FileDescriptor folder = openEventDirectory(directory, error);

    const Stamps stamps = stampsFor(Clock::current().wallNow());
    const std::string base = stamps.fileName + "-" + label;
    const std::vector<std::string> names{base + kRawSuffix, base + kProcessedSuffix, base + kContextSuffix};
    EventFiles files{directory / names[0], directory / names[1], directory / names[2]};
    const std::string context = "Event: " + label + "\n" + "Time: " + stamps.context + "\n" + "Captured: " +
                                oneDecimal(static_cast<double>(frames) / sampleRate_) + " s (" +
                                std::to_string(frames) + " frames)\n" + extraContext;

    if (!error) {
        error = writeEventFiles(
            folder, names,
            {[&](const FileDescriptor& file) { return writeWAV(captured.raw, channels_, sampleRate_, file); },
             [&](const FileDescriptor& file) { return writeWAV(captured.processed, channels_, sampleRate_, file); },
             [&](const FileDescriptor& file) { return file.writeAll(context.data(), context.size()); }});
    }
    if (error) {
        EQLog::trace("diagnostic capture failed: " + error.message());
        return std::nullopt;
    }
    EQLog::trace("diagnostic event '" + label + "' captured -> " + files.raw.filename().string());
    return files;
}

void DiagnosticRecorder::writeChunk(const fs::path& directory, std::size_t retainChunks, std::uint64_t maxBytes,
                                    const std::string& context) {
    // With the audio path idle the same seconds would be written again every period, pushing the
    // chunks that hold something out of the directory.
    if (written_.load(std::memory_order_relaxed) == chunkedUpTo_) return;
    const Capture captured = capture();
    if (!writeEvent(captured, "chunk", directory, context)) return;
    chunkedUpTo_ = captured.end;
    prune(directory, retainChunks, maxBytes);
}

std::error_code DiagnosticRecorder::writeWAV(std::span<const float> samples, int channels, double sampleRate,
                                             const FileDescriptor& to) {
    // Sizes are worked out in 64 bits so that the limits below can be tested before anything is
    // narrowed to the header's 16-bit and 32-bit fields.
    const std::uint64_t dataSize = static_cast<std::uint64_t>(samples.size()) * 4;
    const std::uint64_t rate = sampleRate > 0 ? static_cast<std::uint64_t>(sampleRate) : 0;
    const std::uint64_t blockAlign = static_cast<std::uint64_t>(channels) * 4;
    // The 36 is the part of the header that the RIFF size counts along with the samples. Too large
    // a recording is refused before a byte is written, rather than given a header with wrapped
    // sizes.
    if (dataSize > std::numeric_limits<std::uint32_t>::max() - 36 || blockAlign > std::numeric_limits<std::uint16_t>::max() ||
        rate * blockAlign > std::numeric_limits<std::uint32_t>::max()) {
        return std::make_error_code(std::errc::value_too_large);
    }

    unsigned char h[kHeaderBytes];
    std::memcpy(h + 0, "RIFF", 4);
    // Counts everything after this field, hence the 44 header bytes less 8. One second of stereo
    // at 48000 Hz has 384000 data bytes, so this is 384036, the block size is 8 and the byte rate
    // 384000.
    putLE32(h + 4, static_cast<std::uint32_t>(dataSize + 36));
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    putLE32(h + 16, 16);
    putLE16(h + 20, 3); // IEEE floating point
    putLE16(h + 22, static_cast<std::uint16_t>(channels));
    putLE32(h + 24, static_cast<std::uint32_t>(rate));
    putLE32(h + 28, static_cast<std::uint32_t>(rate * blockAlign));
    putLE16(h + 32, static_cast<std::uint16_t>(blockAlign));
    putLE16(h + 34, 32);
    std::memcpy(h + 36, "data", 4);
    putLE32(h + 40, static_cast<std::uint32_t>(dataSize));
    if (const std::error_code error = to.writeAll(h, sizeof h)) return error;

    // On a little-endian machine the floats in memory already have the file's layout and go out in
    // one write; elsewhere each sample's bits are reordered into a buffer first.
    if constexpr (std::endian::native == std::endian::little) {
        return to.writeAll(samples.data(), samples.size_bytes());
    } else {
        std::vector<unsigned char> data(samples.size_bytes());
        for (std::size_t i = 0; i < samples.size(); ++i) putLE32(data.data() + 4 * i, std::bit_cast<std::uint32_t>(samples[i]));
        return to.writeAll(data.data(), data.size());
    }
}

void DiagnosticRecorder::startContinuousCapture(std::optional<fs::path> directory, double chunkSeconds,
                                                std::size_t retainChunks,
                                                std::function<std::string()> contextProvider, std::uint64_t maxBytes) {
    stopContinuousCapture();
    if (!directory) return;
    const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(chunkSeconds));
    flushTimer_ = MainLoop::current().startTimer(
        period, [weak = weak_from_this(), directory = std::move(*directory), retainChunks, maxBytes,
                 contextProvider = std::move(contextProvider)] {
            const auto self = weak.lock();
            if (!self) return;
            std::string context = contextProvider ? contextProvider() : std::string();
            // A plain pointer: the recorder's destructor waits for this work, and a strong
            // reference here could make the queue's own thread destroy the queue.
            DiagnosticRecorder* recorder = self.get();
            self->flushQueue_.async([recorder, directory, retainChunks, maxBytes, context = std::move(context)] {
                recorder->writeChunk(directory, retainChunks, maxBytes, context);
            });
        });
}

void DiagnosticRecorder::stopContinuousCapture() {
    if (!flushTimer_) return;
    MainLoop::current().stopTimer(*flushTimer_);
    // Forgetting the id makes a second stop do nothing and keeps the destructor from stopping the
    // timer again.
    flushTimer_.reset();
}

void DiagnosticRecorder::flushPendingWork() { flushQueue_.drain(); }

namespace {

using FileTime = std::chrono::system_clock::time_point;

// What the event folder holds of ours, by kind.
struct Listing {
    struct Event {
        std::string name; // of the context file
        FileTime modified;
    };
    std::vector<Event> events; // complete: with a context file
    std::vector<std::string> recordings; // of complete events or not
    std::vector<std::string> partials;
};

std::optional<FileTime> modifiedAt(const FileDescriptor& folder, const char* name) {
    struct stat info {};
    if (::fstatat(folder.get(), name, &info, 0) != 0) return std::nullopt;
    return FileTime(std::chrono::duration_cast<FileTime::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

std::uint64_t sizeOf(const FileDescriptor& folder, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

// None when the folder cannot be listed to its end.
std::optional<Listing> list(const FileDescriptor& folder) {
    const int listed = ::dup(folder.get());
    DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!listing) {
        if (listed >= 0) ::close(listed);
        return std::nullopt;
    }
    Listing found;
    bool listingFailed = false;
    for (;;) {
        errno = 0; // the only way readdir tells an error from the end
        const dirent* entry = ::readdir(listing);
        if (!entry) {
            listingFailed = errno != 0;
            break;
        }
        std::string name = entry->d_name;
        if (name.ends_with(kContextSuffix)) {
            const FileTime when = modifiedAt(folder, entry->d_name).value_or(FileTime::min()); // undated: the distant past
            found.events.push_back({std::move(name), when});
        } else if (name.ends_with(kRawSuffix) || name.ends_with(kProcessedSuffix)) {
            found.recordings.push_back(std::move(name));
        } else if (name.starts_with(".") && name.ends_with(kPartialSuffix)) {
            found.partials.push_back(std::move(name));
        }
    }
    ::closedir(listing);
    if (listingFailed) return std::nullopt;
    return found;
}

void removeEvent(const FileDescriptor& folder, const std::string& contextName) {
    const std::string base = removingAll(contextName, kContextSuffix);
    for (const char* suffix : {kRawSuffix, kProcessedSuffix, kContextSuffix})
        ::unlinkat(folder.get(), (base + suffix).c_str(), 0); // a failed removal is ignored
}

} // namespace

void DiagnosticRecorder::prune(const fs::path& directory, std::size_t keepingNewest, std::uint64_t maxBytes) {
    std::error_code error;
    const FileDescriptor folder = openEventDirectory(directory, error);
    if (error) return;
    std::optional<Listing> listing = list(folder);
    if (!listing) return;
    auto& events = listing->events;

    // Files of events that never got their context file: written by a run cut short.
    std::set<std::string> complete;
    for (const Listing::Event& event : events) complete.insert(removingAll(event.name, kContextSuffix));
    const auto leftOver = [&](const std::string& name) {
        const auto when = modifiedAt(folder, name.c_str());
        return when && *when < std::chrono::system_clock::now() - kIncompleteAge;
    };
    for (const std::string& name : listing->recordings) {
        const std::string base = name.substr(0, name.size() - (name.ends_with(kRawSuffix) ? std::strlen(kRawSuffix)
                                                                                         : std::strlen(kProcessedSuffix)));
        if (!complete.contains(base) && leftOver(name)) ::unlinkat(folder.get(), name.c_str(), 0);
    }
    for (const std::string& name : listing->partials)
        if (leftOver(name)) ::unlinkat(folder.get(), name.c_str(), 0);

    std::stable_sort(events.begin(), events.end(),
                     [](const Listing::Event& a, const Listing::Event& b) { return a.modified < b.modified; });
    std::size_t drop = events.size() > keepingNewest ? events.size() - keepingNewest : 0;
    // Then, newest first, what fits in the cap; every older event goes.
    std::uint64_t kept = 0;
    for (std::size_t i = events.size(); i > drop; --i) {
        const std::string base = removingAll(events[i - 1].name, kContextSuffix);
        std::uint64_t size = 0;
        for (const char* suffix : {kRawSuffix, kProcessedSuffix, kContextSuffix}) size += sizeOf(folder, base + suffix);
        if (kept + size > maxBytes) {
            drop = i;
            break;
        }
        kept += size;
    }
    for (std::size_t i = 0; i < drop; ++i) removeEvent(folder, events[i].name);
}

void DiagnosticRecorder::removeRecordings(const fs::path& directory) {
    std::error_code error;
    const FileDescriptor folder = openEventDirectory(directory, error);
    if (error) return;
    const std::optional<Listing> listing = list(folder);
    if (!listing) return;
    for (const Listing::Event& event : listing->events) removeEvent(folder, event.name);
    for (const auto* names : {&listing->recordings, &listing->partials})
        for (const std::string& name : *names) ::unlinkat(folder.get(), name.c_str(), 0);
}

} // namespace tolvo
