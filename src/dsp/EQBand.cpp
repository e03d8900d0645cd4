#include "dsp/EQBand.h"

namespace tolvo {

EQBand::EQBand(std::string label, double frequency, double gain)
    : id(UUID::random()), label(std::move(label)), frequency(frequency), gain(gain) {}

} // namespace tolvo
