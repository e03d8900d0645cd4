#include "ui/AccessibleGainSlider.h"

#include "ui/VerticalGainSlider.h"

namespace tolvo {

AccessibleGainSlider::AccessibleGainSlider(VerticalGainSlider* slider)
    : AccessibleSlider(slider, VerticalGainSlider::minGain, VerticalGainSlider::maxGain) {}

VerticalGainSlider* AccessibleGainSlider::slider() const { return static_cast<VerticalGainSlider*>(widget()); }

double AccessibleGainSlider::decibels() const { return slider()->gain(); }

void AccessibleGainSlider::edit(double decibels) { slider()->editGain(decibels); }

} // namespace tolvo
