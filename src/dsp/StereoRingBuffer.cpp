#include "dsp/StereoRingBuffer.h"

#include "dsp/PeakMagnitude.h"
#include "runtime/AtomicMax.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tolvo {

namespace {

static_assert(std::atomic<std::int64_t>::is_always_lock_free && std::atomic<float>::is_always_lock_free &&
              std::atomic<double>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free);

// The delay error is smoothed over half a second (the two callbacks' time stamps jitter) and
// corrected with a time constant of two seconds; what remains (the clocks' drift) is learnt over
// ten, so the rate then sits at the drift with the delay on its target. The drift learnt outlives
// a realignment: the clocks did not change.
constexpr double kErrorSmoothingSeconds = 0.5;
constexpr double kCorrectionSeconds = 2.0;
constexpr double kDriftLearningSeconds = 10.0;
// A delay this far from the target (a start whose stamps had not yet settled, a change of the
// graph's quantum or latency, a burst) is realigned at once rather than slewed away, which at the
// largest rate deviation would take seconds: above it the reader skips ahead, below it it plays
// silence until the target is reached again.
constexpr double kRealignSeconds = 0.0015;
// Without time stamps the delay is the fill, which moves by a whole block at every write.
constexpr double kUnstampedRealignSeconds = 0.005;
// One clock drives both sides (as one graph driver does): the drift learnt is nil and the delay
// holds on its target for this long (or both sides are stamped at a start). The reader then copies
// at rate 1, which is what the converter gives at rate 1 on whole frames, at a fraction of its
// cost; it converts again once the delay moves off the target.
constexpr double kOneClockDrift = 0.5e-6;
constexpr double kOneClockErrorFrames = 1.0;
constexpr double kOneClockSeconds = 0.5;
constexpr double kTwoClocksErrorFrames = 4.0;

void zero(float* left, float* right, std::int64_t frames) noexcept {
    std::fill_n(left, frames, 0.0f);
    std::fill_n(right, frames, 0.0f);
}

// The cheapest of the library's converters that passes 20 kHz untouched at `sampleRate`: the
// medium one is flat to 90 % of the band (enough from 44.4 kHz up), the best one to 97 %, at three
// times the cost.
int converterQuality(double sampleRate) noexcept {
    return 0.9 * sampleRate / 2 >= 20000 ? SRC_SINC_MEDIUM_QUALITY : SRC_SINC_BEST_QUALITY;
}

SRC_STATE* makeConverter(int quality) {
    int error = 0;
    SRC_STATE* converter = src_new(quality, 2, &error);
    if (!converter) throw std::runtime_error(std::string("sample-rate converter: ") + src_strerror(error));
    return converter;
}

// How many input frames beyond an output's position the converter needs before it gives that
// output, at the rate that widens its filter most.
std::int64_t measureLookahead(SRC_STATE* converter, double largestRate) {
    const float in[2] = {0, 0};
    float out[2];
    std::int64_t fed = 0;
    for (;;) {
        SRC_DATA data{};
        data.data_in = in;
        data.data_out = out;
        data.input_frames = 1;
        data.output_frames = 1;
        data.src_ratio = 1.0 / largestRate;
        if (src_process(converter, &data) != 0) throw std::runtime_error("sample-rate converter rejected a ratio");
        fed += data.input_frames_used;
        if (data.output_frames_gen > 0) break;
    }
    src_reset(converter);
    return fed - 1;
}

} // namespace

StereoRingBuffer::StereoRingBuffer(std::int64_t capacityFrames, std::int64_t primeFrames, std::int64_t maxReadFrames,
                                   double sampleRate)
    : storage_(static_cast<std::size_t>(2 * std::max<std::int64_t>(capacityFrames, 1)), 0.0f),
      capacity_(2 * std::max<std::int64_t>(capacityFrames, 1)),
      scratchCapacity_(2 * std::max<std::int64_t>(maxReadFrames, 0)),
      primeSamples_(2 * std::max<std::int64_t>(primeFrames, 0)),
      sampleRate_(sampleRate),
      quality_(converterQuality(sampleRate)),
      converter_(makeConverter(quality_)),
      lookahead_(measureLookahead(converter_, 1.0 + maxRateDeviation_)) {
    // A read of the largest size at the highest rate, the look-ahead of the best converter and a
    // little slack.
    SRC_STATE* best = makeConverter(SRC_SINC_BEST_QUALITY);
    const std::int64_t lookahead = measureLookahead(best, 1.0 + maxRateDeviation_);
    src_delete(best);
    const auto inputFrames =
        static_cast<std::int64_t>(std::ceil(static_cast<double>(maxReadFrames) * (1.0 + maxRateDeviation_))) +
        lookahead + 4;
    input_.resize(static_cast<std::size_t>(2 * inputFrames));
    output_.resize(static_cast<std::size_t>(scratchCapacity_));
}

StereoRingBuffer::~StereoRingBuffer() { src_delete(converter_); }

void StereoRingBuffer::configure(double sampleRate, std::int64_t primeFrames) {
    sampleRate_ = sampleRate;
    primeSamples_ = 2 * std::max<std::int64_t>(primeFrames, 0);
    const std::int64_t written = written_.load(std::memory_order_relaxed);
    consumed_.store(written, std::memory_order_relaxed);
    newest_ = Newest{written, 0, 0};
    for (Newest& slot : slots_) slot = newest_;
    outputPosition_ = static_cast<double>(written / 2);
    primed_ = started_ = false;
    rampRemaining_ = 0;
    filteredError_ = driftCorrection_ = 0;
    copying_.store(false, std::memory_order_relaxed);
    oneClockFrames_ = 0;
    src_reset(converter_);
    if (const int quality = converterQuality(sampleRate); quality != quality_) {
        SRC_STATE* converter = makeConverter(quality);
        src_delete(converter_);
        converter_ = converter;
        quality_ = quality;
        lookahead_ = measureLookahead(converter_, 1.0 + maxRateDeviation_);
    }
}

void StereoRingBuffer::write(const float* samples, std::int64_t count, std::uint64_t nanos) noexcept {
    if (count < 1 || count > capacity_) return;
    raiseTo(peak_, peakMagnitude(samples, count));
    framesWritten_.fetch_add(count / 2, std::memory_order_relaxed);

    // The reader is done with everything before `consumed` (acquire: its copies of it are over).
    const std::int64_t written = written_.load(std::memory_order_relaxed);
    // A copying reader still reads the look-ahead it has already freed, and converting again it
    // reads a look-ahead before that: those stay unwritten.
    const std::int64_t reserve = copying_.load(std::memory_order_acquire) ? 2 * (2 * lookahead_ + 3) : 0;
    if (count > capacity_ - reserve - (written - consumed_.load(std::memory_order_acquire))) {
        underruns_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const std::int64_t at = written % capacity_;
    const std::int64_t first = std::min(count, capacity_ - at);
    std::copy_n(samples, first, storage_.data() + at);
    std::copy_n(samples + first, count - first, storage_.data());
    written_.store(written + count, std::memory_order_release);
    publish({written + count, nanos, count / 2});
}

void StereoRingBuffer::publish(const Newest& newest) noexcept {
    slots_[writerSlot_] = newest;
    writerSlot_ = between_.exchange(writerSlot_ | kFresh, std::memory_order_acq_rel) & ~kFresh;
}

void StereoRingBuffer::takeNewest() noexcept {
    if (between_.load(std::memory_order_relaxed) & kFresh)
        readerSlot_ = between_.exchange(readerSlot_, std::memory_order_acq_rel) & ~kFresh;
    newest_ = slots_[readerSlot_];
}

// Frames from the capture of the audio at input `position` to its playing at `nanos`. The newest
// block's first frame was captured when it was written; without time stamps the whole block counts
// as elapsed, and the delay is the fill.
double StereoRingBuffer::delayFrames(double position, std::uint64_t nanos) const noexcept {
    const auto blockFrames = static_cast<double>(newest_.frames);
    double elapsed = blockFrames;
    if (nanos != 0 && newest_.nanos != 0) {
        const double seconds = nanos > newest_.nanos ? static_cast<double>(nanos - newest_.nanos) * 1e-9 : 0.0;
        elapsed = std::min(seconds * sampleRate_, static_cast<double>(capacity_ / 2));
    }
    return static_cast<double>(newest_.written / 2) - blockFrames + elapsed - position;
}

// Skips to the input frame `position` (not before the oldest one held) and restarts the converter,
// the rate control and the fade-in there. The converter starts on the whole frame; the position
// keeps its fraction, so that the rate control does not chase that fraction of a frame (at most
// microseconds of delay) and the rate stays on the drift it has learnt.
void StereoRingBuffer::startReadingAt(double position) noexcept {
    const std::int64_t consumed = consumed_.load(std::memory_order_relaxed);
    const std::int64_t oldest = consumed / 2;
    const auto whole = static_cast<std::int64_t>(std::floor(position));
    const std::int64_t start = std::max(oldest, whole);
    const std::int64_t skip = std::min(start - oldest, available() / 2);
    consumed_.store(consumed + 2 * skip, std::memory_order_release);
    outputPosition_ = oldest + skip == whole ? position : static_cast<double>(oldest + skip);
    src_reset(converter_);
    filteredError_ = 0;
    rampRemaining_ = rampFrames_;
}

void StereoRingBuffer::read(float* left, float* right, std::int64_t frames, std::uint64_t nanos) noexcept {
    const std::int64_t F = frames;
    if (F < 1) return;
    if (scratchCapacity_ < 2 * F) return zero(left, right, F);

    takeNewest();
    const auto P = static_cast<double>(primeSamples_ / 2);
    // Silence for want of audio counts once the ring has played; filling it at the start does not.
    const auto wanting = [&] {
        if (started_) underruns_.fetch_add(1, std::memory_order_relaxed);
        zero(left, right, F);
    };
    if (!primed_) {
        const double start = delayFrames(0, nanos) - P; // where the delay is the target
        const std::int64_t oldest = consumed_.load(std::memory_order_relaxed) / 2;
        if (available() < primeSamples_ || start < static_cast<double>(oldest) - 0.5) return wanting();
        startReadingAt(start);
        primed_ = started_ = true;
        // With both sides stamped, copying starts at once: on two clocks the delay soon moves
        // and converting takes over without a gap.
        if (nanos != 0 && newest_.nanos != 0) copying_.store(true, std::memory_order_release);
    } else if (available() > 3 * primeSamples_ || available() > capacity_ - capacity_ / 8) {
        startReadingAt(delayFrames(0, nanos) - P);
        underruns_.fetch_add(1, std::memory_order_relaxed);
    }

    const double seconds = static_cast<double>(F) / sampleRate_;
    const bool stamped = nanos != 0 && newest_.nanos != 0;
    const double realign = (stamped ? kRealignSeconds : kUnstampedRealignSeconds) * sampleRate_;
    // One late callback's stamp moves the smoothed error by a bounded amount only.
    const double error = std::clamp(delayFrames(outputPosition_, nanos) - P, -4 * realign, 4 * realign);
    filteredError_ += (error - filteredError_) * std::min(1.0, seconds / kErrorSmoothingSeconds);
    if (filteredError_ > realign) {
        startReadingAt(delayFrames(0, nanos) - P);
        underruns_.fetch_add(1, std::memory_order_relaxed);
    } else if (filteredError_ < -realign) {
        primed_ = false; // primes again where the delay is the target
        return wanting();
    }
    const double gain = 1.0 / (kCorrectionSeconds * sampleRate_);
    const double correction = filteredError_ * gain + driftCorrection_;
    driftCorrection_ = std::clamp(driftCorrection_ + filteredError_ * gain * seconds / kDriftLearningSeconds,
                                  -maxRateDeviation_, maxRateDeviation_);
    double rate = 1.0 + std::clamp(correction, -maxRateDeviation_, maxRateDeviation_);
    if (copying_.load(std::memory_order_relaxed)) {
        // A step of the delay (the graph's quantum or latency changed) is realigned, copying on;
        // a delay that creeps away is a second clock.
        if (std::fabs(filteredError_) > kTwoClocksErrorFrames && std::fabs(error) <= realign) {
            // Two clocks after all: convert again, seamlessly.
            resumeConverting();
        } else {
            rate = 1.0;
        }
    } else if (std::fabs(driftCorrection_) < kOneClockDrift && std::fabs(filteredError_) < kOneClockErrorFrames) {
        oneClockFrames_ += F;
        if (static_cast<double>(oneClockFrames_) >= kOneClockSeconds * sampleRate_) {
            copying_.store(true, std::memory_order_release);
            outputPosition_ = std::round(outputPosition_);
            rate = 1.0;
        }
    } else {
        oneClockFrames_ = 0;
    }
    const bool copying = copying_.load(std::memory_order_relaxed);

    // The input this read needs: up to its last output's position and the converter's look-ahead.
    const double last = outputPosition_ + static_cast<double>(F - 1) * rate;
    const std::int64_t consumed = consumed_.load(std::memory_order_relaxed);
    const std::int64_t fed =
        std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(last)) + lookahead_ + 2 - consumed / 2, 0);
    if (2 * fed > available()) {
        primed_ = false;
        return wanting();
    }
    const std::int64_t ramp = rampRemaining_;
    rampRemaining_ = std::max<std::int64_t>(ramp - F, 0);
    framesRead_.fetch_add(F, std::memory_order_relaxed);
    readRate_.store(rate, std::memory_order_relaxed);
    if (copying) {
        // The frames from the position on, the look-ahead freed before among them (the writer
        // leaves that unwritten while the reader copies).
        const std::int64_t N = capacity_ / 2;
        const auto from = static_cast<std::int64_t>(outputPosition_);
        for (std::int64_t i = 0; i < F; ++i) {
            const std::int64_t j = (from + i) % N;
            left[i] = storage_[static_cast<std::size_t>(2 * j)];
            right[i] = storage_[static_cast<std::size_t>(2 * j + 1)];
        }
        consumed_.store(consumed + 2 * fed, std::memory_order_release);
        outputPosition_ += static_cast<double>(F);
        applyRamp(left, right, F, ramp);
        return;
    }
    // The writer fills only what lies past `newest_.written`, so these samples hold still.
    const std::int64_t at = consumed % capacity_;
    const std::int64_t first = std::min(2 * fed, capacity_ - at);
    std::copy_n(storage_.data() + at, first, input_.data());
    std::copy_n(storage_.data(), 2 * fed - first, input_.data() + first);
    consumed_.store(consumed + 2 * fed, std::memory_order_release);
    outputPosition_ += static_cast<double>(F) * rate;

    SRC_DATA data{};
    data.data_in = input_.data();
    data.data_out = output_.data();
    data.input_frames = static_cast<long>(fed);
    data.output_frames = static_cast<long>(F);
    data.src_ratio = 1.0 / rate;
    src_set_ratio(converter_, data.src_ratio);
    const long made = src_process(converter_, &data) == 0 ? data.output_frames_gen : 0;
    for (std::int64_t i = 0; i < made; ++i) {
        left[i] = output_[static_cast<std::size_t>(2 * i)];
        right[i] = output_[static_cast<std::size_t>(2 * i + 1)];
    }
    zero(left + made, right + made, F - made);

    applyRamp(left, right, F, ramp);
}

// From copying to converting at the (whole) position: the converter starts afresh a look-ahead
// before it and runs up to it with its output dropped, so that it goes on with its history, as if
// it had never stopped. Those frames were freed, but the writer leaves them while copying.
void StereoRingBuffer::resumeConverting() noexcept {
    oneClockFrames_ = 0;
    src_reset(converter_);
    const auto position = static_cast<std::int64_t>(outputPosition_);
    const std::int64_t from = position - lookahead_;
    const std::int64_t to = consumed_.load(std::memory_order_relaxed) / 2;
    const bool fits = from >= 0 && to - from <= static_cast<std::int64_t>(input_.size() / 2) &&
                      2 * lookahead_ <= static_cast<std::int64_t>(output_.size());
    if (!fits) return copying_.store(false, std::memory_order_release);
    const std::int64_t N = capacity_ / 2;
    for (std::int64_t i = 0; i < to - from; ++i) {
        const std::int64_t j = (from + i) % N;
        input_[static_cast<std::size_t>(2 * i)] = storage_[static_cast<std::size_t>(2 * j)];
        input_[static_cast<std::size_t>(2 * i + 1)] = storage_[static_cast<std::size_t>(2 * j + 1)];
    }
    SRC_DATA data{};
    data.data_in = input_.data();
    data.data_out = output_.data();
    data.input_frames = static_cast<long>(to - from);
    data.output_frames = static_cast<long>(lookahead_);
    data.src_ratio = 1.0;
    src_set_ratio(converter_, 1.0);
    src_process(converter_, &data);
    copying_.store(false, std::memory_order_release); // the writer may fill the reserve again
}

// The fade-in with `ramp` frames of it still to go when the read began.
void StereoRingBuffer::applyRamp(float* left, float* right, std::int64_t frames, std::int64_t ramp) const noexcept {
    if (ramp < 1) return;
    const std::int64_t n = std::min(ramp, frames);
    const auto length = static_cast<float>(rampFrames_);
    for (std::int64_t k = 0; k < n; ++k) {
        const float gain = static_cast<float>(rampFrames_ - ramp + k) / length;
        left[k] *= gain;
        right[k] *= gain;
    }
}

StereoRingBuffer::Snapshot StereoRingBuffer::snapshot() noexcept {
    // `consumed` first: what was written after it was read can only add to the fill.
    const std::int64_t consumed = consumed_.load(std::memory_order_relaxed);
    const std::int64_t written = written_.load(std::memory_order_relaxed);
    return {framesWritten_.load(std::memory_order_relaxed), framesRead_.load(std::memory_order_relaxed),
            std::clamp<std::int64_t>(written - consumed, 0, capacity_) / 2, peak_.exchange(0, std::memory_order_relaxed),
            underruns_.exchange(0, std::memory_order_relaxed), readRate_.load(std::memory_order_relaxed)};
}

} // namespace tolvo
