#pragma once

#include "dsp/CorrectionProfile.h"

namespace tolvo::bench {

// A published headphone profile's ten filters: a low and a high shelf and eight peaks.
inline CorrectionProfile tenFilterCorrection() {
    using Type = CorrectionFilter::Type;
    return {"bench", -6.2,
            {{Type::lowShelfQ, true, 105, 5.5, 0.7}, {Type::peaking, true, 23, -1.9, 0.92}, {Type::peaking, true, 170, -3.4, 0.5},
             {Type::peaking, true, 1490, 3.1, 2.2}, {Type::peaking, true, 3050, -2.4, 3}, {Type::peaking, true, 5200, 4.2, 4.4},
             {Type::peaking, true, 7400, -3, 2.1}, {Type::peaking, true, 19500, -6.2, 0.3}, {Type::highShelfQ, true, 10000, 2.5, 0.7},
             {Type::peaking, true, 63, 1.1, 1.4}},
            true};
}

} // namespace tolvo::bench
