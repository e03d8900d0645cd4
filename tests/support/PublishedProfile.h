#pragma once

#include "dsp/CorrectionProfile.h"
#include "dsp/ParametricEQText.h"

namespace tolvo::test {

// A headphone profile as published, in the forms real files carry (a byte-order mark, CRLF, a
// comma decimal): a preamp, a low and a high shelf and eight peaks.
inline constexpr const char* kPublishedProfile = "\xEF\xBB\xBFPreamp: -6,2 dB\r\n"
                                                 "Filter 1: ON LSC Fc 105 Hz Gain 5.5 dB Q 0.70\r\n"
                                                 "Filter 2: ON PK Fc 23 Hz Gain -1.9 dB Q 0.92\r\n"
                                                 "Filter 3: ON PK Fc 170 Hz Gain -3.4 dB Q 0.50\r\n"
                                                 "Filter 4: ON PK Fc 1490 Hz Gain 3.1 dB Q 2.20\r\n"
                                                 "Filter 5: ON PK Fc 3050 Hz Gain -2.4 dB Q 3.00\r\n"
                                                 "Filter 6: ON PK Fc 5200 Hz Gain 4.2 dB Q 4.40\r\n"
                                                 "Filter 7: ON PK Fc 7400 Hz Gain -3.0 dB Q 2.10\r\n"
                                                 "Filter 8: ON PK Fc 19500 Hz Gain -6.2 dB Q 0.30\r\n"
                                                 "Filter 9: ON HSC Fc 10000 Hz Gain 2.5 dB Q 0.70\r\n"
                                                 "Filter 10: ON PK Fc 63 Hz Gain 1.1 dB Q 1.40\r\n";

// That text as parsed, under `name`.
inline CorrectionProfile publishedProfile(const std::string& name = "Published") {
    const ParametricEQText::Parsed parsed = ParametricEQText::parse(kPublishedProfile);
    return {name, parsed.preamp, parsed.filters, true};
}

} // namespace tolvo::test
