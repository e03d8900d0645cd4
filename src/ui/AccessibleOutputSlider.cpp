#include "ui/AccessibleOutputSlider.h"

#include "ui/OutputSlider.h"

#include <cmath>

namespace tolvo {

AccessibleOutputSlider::AccessibleOutputSlider(OutputSlider* slider)
    : AccessibleSlider(slider, OutputSlider::minimumHalfDecibels / 2.0, OutputSlider::maximumHalfDecibels / 2.0) {}

OutputSlider* AccessibleOutputSlider::slider() const { return static_cast<OutputSlider*>(widget()); }

double AccessibleOutputSlider::decibels() const { return slider()->value() / 2.0; }

void AccessibleOutputSlider::edit(double decibels) { slider()->setValue(static_cast<int>(std::lround(decibels * 2))); }

} // namespace tolvo
