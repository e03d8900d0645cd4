#pragma once

namespace tolvo {

// Sets flush-to-zero and denormals-are-zero on the calling thread. Every real-time audio thread
// calls it before touching samples: a filter decaying into silence otherwise produces denormal
// numbers that cost tens of times more per operation. Cheap enough to call on every cycle.
void flushDenormals() noexcept;

// Whether flush-to-zero and denormals-are-zero are both set on the calling thread.
bool denormalsFlushed() noexcept;

} // namespace tolvo
