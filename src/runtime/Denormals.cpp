#include "runtime/Denormals.h"

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace tolvo {

#if defined(__x86_64__) || defined(__i386__)
namespace {
constexpr unsigned kFlushToZero = 0x8000;      // MXCSR.FTZ
constexpr unsigned kDenormalsAreZero = 0x0040; // MXCSR.DAZ
constexpr unsigned kBoth = kFlushToZero | kDenormalsAreZero;
} // namespace

void flushDenormals() noexcept {
    const unsigned csr = _mm_getcsr();
    if ((csr & kBoth) != kBoth) _mm_setcsr(csr | kBoth);
}

bool denormalsFlushed() noexcept { return (_mm_getcsr() & kBoth) == kBoth; }

#elif defined(__aarch64__)
namespace {
constexpr std::uint64_t kFlushToZero = 1ull << 24; // FPCR.FZ, covers inputs and outputs
}

void flushDenormals() noexcept {
    std::uint64_t fpcr;
    asm volatile("mrs %0, fpcr" : "=r"(fpcr));
    if ((fpcr & kFlushToZero) == 0) asm volatile("msr fpcr, %0" ::"r"(fpcr | kFlushToZero));
}

bool denormalsFlushed() noexcept {
    std::uint64_t fpcr;
    asm volatile("mrs %0, fpcr" : "=r"(fpcr));
    return (fpcr & kFlushToZero) != 0;
}

#else
void flushDenormals() noexcept {}
bool denormalsFlushed() noexcept { return false; }
#endif

} // namespace tolvo
