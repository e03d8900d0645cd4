#pragma once

#include "dsp/CorrectionFilter.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo {

// The parametric text correction profiles are published in, one command per line:
//   Preamp: -5.8 dB
//   Filter 1: ON PK Fc 137 Hz Gain -4.3 dB Q 0.21
// Read tolerantly (any filter number or none, comma or point decimals, CRLF, a byte-order mark,
// other commands and comments ignored) but refused whole for anything it cannot apply as written.
namespace ParametricEQText {

// Why a text was refused, naming the line where there is one.
class Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Parsed {
    double preamp = 0; // the sum of every Preamp line
    std::vector<CorrectionFilter> filters;
    std::vector<std::string> ignoredCommands; // each other command once, as written ("Device")
};

// Throws Refused.
Parsed parse(std::string_view text);

// True when `text` is well-formed UTF-8.
bool isUTF8(std::string_view text);

// The text of a preamp and filters that parse() reads back as the same values.
std::string write(double preamp, const std::vector<CorrectionFilter>& filters);

} // namespace ParametricEQText

} // namespace tolvo
