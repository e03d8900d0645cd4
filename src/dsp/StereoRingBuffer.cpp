#include "dsp/StereoRingBuffer.h"

#include "dsp/PeakMagnitude.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

namespace tolvo {

namespace {

// The delay error is smoothed over half a second (the two callbacks' time stamps jitter) and
// corrected with a time constant of two seconds; what remains near the target (the clocks' drift)
// is learnt over ten, so the rate then sits at the drift with the delay on its target. Learning
// only near the target keeps a large correction from overshooting.
constexpr double kErrorSmoothingSeconds = 0.5;
constexpr double kCorrectionSeconds = 2.0;
constexpr double kDriftLearningSeconds = 10.0;
constexpr double kDriftLearningBandSeconds = 0.002;
// A delay this much above the target is skipped rather than slewed away.
constexpr double kRealignSeconds = 0.005;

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
    std::lock_guard guard(lock_);
    sampleRate_ = sampleRate;
    primeSamples_ = 2 * std::max<std::int64_t>(primeFrames, 0);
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
    const float p = peakMagnitude(samples, count);

    std::lock_guard guard(lock_);
    const std::int64_t first = std::min(count, capacity_ - writeIndex_);
    std::copy_n(samples, first, storage_.data() + writeIndex_);
    std::copy_n(samples + first, count - first, storage_.data());
    writeIndex_ = (writeIndex_ + count) % capacity_;

    const std::int64_t a = available_ + count;
    if (a > capacity_) readIndex_ = (readIndex_ + (a - capacity_)) % capacity_; // oldest overwritten
    available_ = std::min(a, capacity_);
    peak_ = std::max(peak_, p);
    framesWritten_ += count / 2;
    lastWriteNanos_ = nanos;
    lastWriteFrames_ = count / 2;
}

// Frames from the capture of the audio at input `position` to its playing at `nanos`. The newest
// block's first frame was captured when it was written; without time stamps the whole block counts
// as elapsed, and the delay is the fill.
double StereoRingBuffer::delayFrames(double position, std::uint64_t nanos) const noexcept {
    const auto blockFrames = static_cast<double>(lastWriteFrames_);
    double elapsed = blockFrames;
    if (nanos != 0 && lastWriteNanos_ != 0) {
        const double seconds = nanos > lastWriteNanos_ ? static_cast<double>(nanos - lastWriteNanos_) * 1e-9 : 0.0;
        elapsed = std::min(seconds * sampleRate_, static_cast<double>(capacity_ / 2));
    }
    return static_cast<double>(framesWritten_) - blockFrames + elapsed - position;
}

// Skips to the input frame `position` (not before the oldest one held) and restarts the converter,
// the rate control and the fade-in there.
void StereoRingBuffer::startReadingAt(double position) noexcept {
    const std::int64_t oldest = framesWritten_ - available_ / 2;
    const std::int64_t start = std::max(oldest, static_cast<std::int64_t>(std::floor(position)));
    const std::int64_t skip = std::min(start - oldest, available_ / 2);
    readIndex_ = (readIndex_ + 2 * skip) % capacity_;
    available_ -= 2 * skip;
    outputPosition_ = static_cast<double>(oldest + skip);
    src_reset(converter_);
    readRate_ = 1.0;
    filteredError_ = 0;
    driftCorrection_ = 0;
    rampRemaining_ = rampFrames_;
}

void StereoRingBuffer::read(float* left, float* right, std::int64_t frames, std::uint64_t nanos) noexcept {
    const std::int64_t F = frames;
    if (F < 1) return;
    if (scratchCapacity_ < 2 * F) return zero(left, right, F);

    std::int64_t ramp = 0;
    std::int64_t fed = 0;
    double rate = 1.0;
    {
        std::unique_lock guard(lock_);
        const auto P = static_cast<double>(primeSamples_ / 2);
        // Silence for want of audio counts once the ring has played; filling it at the start does not.
        const auto wanting = [&] {
            if (started_) ++underruns_;
            guard.unlock();
            zero(left, right, F);
        };
        if (!primed_) {
            const double start = delayFrames(0, nanos) - P; // where the delay is the target
            if (available_ < primeSamples_ || start < static_cast<double>(framesWritten_ - available_ / 2) - 0.5) {
                return wanting();
            }
            startReadingAt(start + 0.5);
            primed_ = started_ = true;
        } else if (available_ > 3 * primeSamples_ || available_ > capacity_ - capacity_ / 8) {
            startReadingAt(delayFrames(0, nanos) - P + 0.5);
            ++resyncs_;
        }

        const double seconds = static_cast<double>(F) / sampleRate_;
        // One late callback's stamp moves the smoothed error by a bounded amount only.
        const double realign = kRealignSeconds * sampleRate_;
        const double error = std::clamp(delayFrames(outputPosition_, nanos) - P, -4 * realign, 4 * realign);
        filteredError_ += (error - filteredError_) * std::min(1.0, seconds / kErrorSmoothingSeconds);
        if (filteredError_ > realign) {
            // The writer's graph delivered a burst ahead of its clock (its cycle grew): skip to the
            // target rather than play seconds off pitch.
            startReadingAt(delayFrames(0, nanos) - P + 0.5);
            ++resyncs_;
        }
        const double gain = 1.0 / (kCorrectionSeconds * sampleRate_);
        const double correction = filteredError_ * gain + driftCorrection_;
        if (std::fabs(filteredError_) < kDriftLearningBandSeconds * sampleRate_)
            driftCorrection_ += filteredError_ * gain * seconds / kDriftLearningSeconds;
        readRate_ = 1.0 + std::clamp(correction, -maxRateDeviation_, maxRateDeviation_);
        rate = readRate_;

        // The input this read needs: up to its last output's position and the converter's look-ahead.
        const double last = outputPosition_ + static_cast<double>(F - 1) * rate;
        const std::int64_t handed = framesWritten_ - available_ / 2;
        fed = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(last)) + lookahead_ + 2 - handed, 0);
        if (2 * fed > available_) {
            primed_ = false;
            return wanting();
        }
        const std::int64_t first = std::min(2 * fed, capacity_ - readIndex_);
        std::copy_n(storage_.data() + readIndex_, first, input_.data());
        std::copy_n(storage_.data(), 2 * fed - first, input_.data() + first);
        readIndex_ = (readIndex_ + 2 * fed) % capacity_;
        available_ -= 2 * fed;
        outputPosition_ += static_cast<double>(F) * rate;
        framesRead_ += F;

        ramp = rampRemaining_;
        rampRemaining_ = std::max<std::int64_t>(ramp - F, 0);
    }

    // The converter is the reader's own: it runs outside the lock, on the copied input.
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

    if (ramp >= 1) {
        const std::int64_t n = std::min(ramp, F);
        const auto length = static_cast<float>(rampFrames_);
        for (std::int64_t k = 0; k < n; ++k) {
            const float gain = static_cast<float>(rampFrames_ - ramp + k) / length;
            left[k] *= gain;
            right[k] *= gain;
        }
    }
}

StereoRingBuffer::Snapshot StereoRingBuffer::snapshot() noexcept {
    std::lock_guard guard(lock_);
    const Snapshot result{framesWritten_, framesRead_, available_ / 2, peak_, underruns_ + resyncs_};
    peak_ = 0;
    underruns_ = 0;
    resyncs_ = 0;
    return result;
}

} // namespace tolvo
