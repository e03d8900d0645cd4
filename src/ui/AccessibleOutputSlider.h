#pragma once

#include "ui/AccessibleSlider.h"

namespace tolvo {

class OutputSlider;

// The output gain slider, -6 to +6 dB; the slider itself counts half decibels.
class AccessibleOutputSlider : public AccessibleSlider {
public:
    explicit AccessibleOutputSlider(OutputSlider* slider);

protected:
    double decibels() const override;
    void edit(double decibels) override;

private:
    OutputSlider* slider() const;
};

} // namespace tolvo
