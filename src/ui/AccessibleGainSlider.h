#pragma once

#include "ui/AccessibleSlider.h"

namespace tolvo {

class VerticalGainSlider;

// A band's gain slider, -24 to +24 dB.
class AccessibleGainSlider : public AccessibleSlider {
public:
    explicit AccessibleGainSlider(VerticalGainSlider* slider);

protected:
    double decibels() const override;
    void edit(double decibels) override;

private:
    VerticalGainSlider* slider() const;
};

} // namespace tolvo
