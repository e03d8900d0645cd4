#include "dsp/StereoRingBuffer.h"

#include "dsp/PeakMagnitude.h"

#include <algorithm>

namespace tolvo {

namespace {

void silence(float* left, float* right, std::int64_t frames) noexcept {
    std::fill_n(left, frames, 0.0f);
    std::fill_n(right, frames, 0.0f);
}

std::int64_t wrapped(std::int64_t index, std::int64_t size) noexcept {
    const std::int64_t r = index % size;
    return r < 0 ? r + size : r;
}

} // namespace

StereoRingBuffer::StereoRingBuffer(std::int64_t capacityFrames, std::int64_t primeFrames, std::int64_t maxReadFrames)
    : storage_(static_cast<std::size_t>(2 * std::max<std::int64_t>(capacityFrames, 1)), 0.0f),
      capacity_(2 * std::max<std::int64_t>(capacityFrames, 1)),
      scratchCapacity_(2 * std::max<std::int64_t>(maxReadFrames, 0)),
      primeSamples_(2 * std::max<std::int64_t>(primeFrames, 0)) {}

void StereoRingBuffer::write(const float* samples, std::int64_t count) noexcept {
    if (count < 1 || count > capacity_) return;
    const float p = peakMagnitude(samples, count);

    const std::int64_t written = written_.load(std::memory_order_relaxed); // ours alone
    const std::int64_t writeIndex = written % capacity_;
    const std::int64_t first = std::min(count, capacity_ - writeIndex);
    std::copy_n(samples, first, storage_.data() + writeIndex);
    std::copy_n(samples + first, count - first, storage_.data());
    written_.store(written + count, std::memory_order_release);
    writerFigures_.update([p](WriterFigures& figures) { figures.peak = std::max(figures.peak, p); });
}

void StereoRingBuffer::read(float* left, float* right, std::int64_t frames) noexcept {
    const std::int64_t F = frames;
    if (F < 1) return;
    if (scratchCapacity_ < 2 * F) return silence(left, right, F);

    const auto countUnderrun = [this] {
        readerFigures_.update([](ReaderFigures& figures) { ++figures.underruns; });
    };
    std::int64_t ramp = 0;
    {
        const std::int64_t written = written_.load(std::memory_order_acquire);
        // More than the ring when the writer overran the reader: the resync below handles it.
        std::int64_t available = written - readPosition_;
        if (!primed_) {
            if (available < primeSamples_) return silence(left, right, F);
            primed_ = true;
            rampRemaining_ = rampFrames_;
            readRate_ = 1.0;
            readFraction_ = 0;
        }
        if (available < 2 * F + 4) {
            primed_ = false;
            countUnderrun();
            return silence(left, right, F);
        }
        if (available > 3 * primeSamples_ || available > capacity_ - capacity_ / 8) {
            readPosition_ = written - primeSamples_;
            readFraction_ = 0;
            available = primeSamples_;
            readRate_ = 1.0;
            rampRemaining_ = rampFrames_;
            countUnderrun();
        }

        const std::int64_t P = primeSamples_ / 2;
        const std::int64_t A = available / 2;
        const double e = static_cast<double>(A - P) / static_cast<double>(std::max<std::int64_t>(P, 1)) * 0.05;
        const double target = 1.0 + std::clamp(e, -maxRateDeviation_, maxRateDeviation_);
        readRate_ += (target - readRate_) * 0.05;

        // A read must end inside the written audio. The check above leaves one spare frame, enough
        // while the rate is near 1 or the read short; a long read at a raised rate, or a resync to
        // a target shorter than the read, would otherwise run past the newest frame into audio a
        // whole ring old.
        const double lastPosition = readFraction_ + static_cast<double>(F - 1) * readRate_;
        if (static_cast<std::int64_t>(lastPosition) + 2 > A) {
            primed_ = false;
            countUnderrun();
            return silence(left, right, F);
        }

        // Interpolate. Within the check above every frame index lies below twice the ring's length,
        // so one conditional subtraction wraps it.
        const std::int64_t N = capacity_ / 2;
        const float* ring = storage_.data();
        const std::int64_t start = wrapped(readPosition_, capacity_) / 2;
        double pos = static_cast<double>(start) + readFraction_;
        for (std::int64_t i = 0; i < F; ++i) {
            const auto i0 = static_cast<std::int64_t>(pos);
            const auto t = static_cast<float>(pos - static_cast<double>(i0));
            const std::int64_t j0 = i0 >= N ? i0 - N : i0;
            const std::int64_t j1 = j0 + 1 == N ? 0 : j0 + 1;
            const float l0 = ring[2 * j0], r0 = ring[2 * j0 + 1];
            left[i] = l0 + (ring[2 * j1] - l0) * t;
            right[i] = r0 + (ring[2 * j1 + 1] - r0) * t;
            pos += readRate_;
        }

        const auto w = static_cast<std::int64_t>(pos);
        const std::int64_t consumed = w - start;
        readPosition_ += 2 * consumed;
        readFraction_ = pos - static_cast<double>(w);
        publishedReadPosition_.store(readPosition_, std::memory_order_relaxed);
        framesRead_.fetch_add(F, std::memory_order_relaxed);

        ramp = rampRemaining_;
        rampRemaining_ = std::max<std::int64_t>(ramp - F, 0);
    }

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
    const std::int64_t written = written_.load(std::memory_order_relaxed);
    const std::int64_t read = publishedReadPosition_.load(std::memory_order_relaxed);
    return {written / 2, framesRead_.load(std::memory_order_relaxed),
            std::clamp<std::int64_t>(written - read, 0, capacity_) / 2, writerFigures_.take().peak,
            readerFigures_.take().underruns};
}

} // namespace tolvo
