#include "dsp/ParametricEQText.h"

#include "dsp/CorrectionProfile.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>

namespace tolvo::ParametricEQText {

namespace {

using Type = CorrectionFilter::Type;

std::string_view trimmed(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> result;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        const std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) result.push_back(text.substr(start, i - start));
    }
    return result;
}

// A decimal number with a point or a comma, nothing else in the word.
std::optional<double> number(std::string_view word) {
    std::string text(word);
    std::replace(text.begin(), text.end(), ',', '.');
    if (!text.empty() && text.front() == '+') text.erase(0, 1);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// A number with its unit or without, also when the two are written together ("137Hz").
std::optional<double> numberIn(std::string_view word, std::string_view unit) {
    if (std::optional<double> plain = number(word)) return plain;
    if (unit.empty() || word.size() <= unit.size() || !equalsIgnoringCase(word.substr(word.size() - unit.size()), unit))
        return std::nullopt;
    return number(word.substr(0, word.size() - unit.size()));
}

// Refusals name the line by number and by its text, cut short when long.
[[noreturn]] void refuse(int line, std::string_view text, const std::string& reason) {
    std::string shown(trimmed(text).substr(0, 80));
    if (trimmed(text).size() > 80) shown += "…";
    throw Refused("line " + std::to_string(line) + " (\"" + shown + "\"): " + reason);
}

struct Values {
    std::optional<double> fc, gain, q;
};

// "Fc 137 Hz Gain -4.3 dB Q 0.21": each value once, its unit optional.
std::optional<Values> values(const std::vector<std::string_view>& w, std::size_t from) {
    Values v;
    for (std::size_t i = from; i < w.size();) {
        std::optional<double>* slot = nullptr;
        std::string_view unit;
        if (equalsIgnoringCase(w[i], "Fc")) slot = &v.fc, unit = "Hz";
        else if (equalsIgnoringCase(w[i], "Gain")) slot = &v.gain, unit = "dB";
        else if (equalsIgnoringCase(w[i], "Q")) slot = &v.q;
        if (!slot || slot->has_value() || i + 1 >= w.size()) return std::nullopt;
        *slot = numberIn(w[i + 1], unit);
        if (!slot->has_value()) return std::nullopt;
        i += 2;
        if (!unit.empty() && i < w.size() && equalsIgnoringCase(w[i], unit)) ++i;
    }
    return v;
}

CorrectionFilter filterFrom(int line, std::string_view text, std::string_view body) {
    const std::vector<std::string_view> w = words(body);
    CorrectionFilter filter;
    if (w.empty() || !(equalsIgnoringCase(w[0], "ON") || equalsIgnoringCase(w[0], "OFF")))
        refuse(line, text, "a filter starts with ON or OFF");
    filter.enabled = equalsIgnoringCase(w[0], "ON");
    if (w.size() < 2) refuse(line, text, "the filter has no type");
    const std::optional<Type> type = CorrectionFilter::typeNamed(std::string(w[1]));
    if (!type) {
        refuse(line, text, std::string(w[1]) +
                               " is not a filter type that can be imported (PK, PEQ, LSC, HSC, LS, HS, LP, HP, "
                               "LPQ, HPQ, NO)");
    }
    filter.type = *type;
    const std::optional<Values> v = values(w, 2);
    if (!v) refuse(line, text, "expected Fc, Gain and Q, each followed by a number");
    const bool needsGain = CorrectionFilter::hasGain(filter.type);
    const bool needsQ = filter.type == Type::peaking || filter.type == Type::lowPassQ || filter.type == Type::highPassQ;
    if (!v->fc) refuse(line, text, "the filter has no Fc");
    if (needsGain && !v->gain) refuse(line, text, "the filter has no Gain");
    if (needsQ && !v->q) refuse(line, text, "the filter has no Q");
    filter.frequency = *v->fc;
    filter.gain = needsGain ? *v->gain : 0;
    filter.q = v->q;
    if (std::optional<std::string> problem = filter.problem()) refuse(line, text, *problem);
    return filter;
}

} // namespace

bool isUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        int length = 0;
        std::uint32_t point = 0;
        if (c < 0x80) length = 1, point = c;
        else if ((c & 0xE0) == 0xC0) length = 2, point = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) length = 3, point = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) length = 4, point = c & 0x07;
        else return false;
        if (i + length > text.size()) return false;
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = (point << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and points beyond Unicode are not UTF-8.
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

Parsed parse(std::string_view text) {
    if (!isUTF8(text)) throw Refused("the file is not UTF-8 text");
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

    Parsed parsed;
    int lineNumber = 0;
    int applied = 0;
    while (!text.empty() || lineNumber == 0) {
        ++lineNumber;
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

        const std::string_view content = trimmed(line.substr(0, line.find('#')));
        if (content.empty()) {
            if (text.empty()) break;
            continue;
        }
        const std::size_t colon = content.find(':');
        if (colon == std::string_view::npos) refuse(lineNumber, line, "not a command (\"Name: ...\")");
        const std::vector<std::string_view> head = words(content.substr(0, colon));
        const std::string_view body = trimmed(content.substr(colon + 1));
        std::string_view command = head.empty() ? std::string_view{} : head[0];
        // "Filter1:" is a filter line too, not another command.
        const bool joinedNumber = head.size() == 1 && command.size() > 6 && equalsIgnoringCase(command.substr(0, 6), "Filter") &&
                                  number(command.substr(6));
        if (joinedNumber) command = command.substr(0, 6);

        if (equalsIgnoringCase(command, "Preamp") && head.size() == 1) {
            const std::vector<std::string_view> w = words(body);
            const std::optional<double> value = w.empty() ? std::nullopt : numberIn(w[0], "dB");
            if (!value || w.size() > 2 || (w.size() == 2 && !equalsIgnoringCase(w[1], "dB")))
                refuse(lineNumber, line, "expected a number of dB");
            parsed.preamp += *value;
            if (!(parsed.preamp >= CorrectionProfile::minPreamp && parsed.preamp <= CorrectionProfile::maxPreamp))
                refuse(lineNumber, line, "the preamp is outside -60 to +30 dB");
        } else if (equalsIgnoringCase(command, "Filter")) {
            if (head.size() > 2 || (head.size() == 2 && !number(head[1])))
                refuse(lineNumber, line, "expected \"Filter N:\" or \"Filter:\"");
            parsed.filters.push_back(filterFrom(lineNumber, line, body));
            if (parsed.filters.back().enabled && ++applied > CorrectionProfile::maxAppliedFilters)
                refuse(lineNumber, line, "more than 32 filters are ON");
        } else if (equalsIgnoringCase(command, "GraphicEQ")) {
            refuse(lineNumber, line,
                   "a GraphicEQ profile can't be imported; import the ParametricEQ.txt of the same headphones instead");
        } else if (command.empty()) {
            refuse(lineNumber, line, "not a command (\"Name: ...\")");
        } else {
            const std::string name(command);
            if (std::find(parsed.ignoredCommands.begin(), parsed.ignoredCommands.end(), name) ==
                parsed.ignoredCommands.end())
                parsed.ignoredCommands.push_back(name);
        }
    }
    if (applied == 0 && parsed.preamp == 0) throw Refused("nothing to apply: no filter is ON and there is no preamp");
    return parsed;
}

std::string write(double preamp, const std::vector<CorrectionFilter>& filters) {
    std::string text = "Preamp: " + decimalText(preamp) + " dB\n";
    int number = 0;
    for (const CorrectionFilter& filter : filters) {
        text += "Filter " + std::to_string(++number) + ": " + (filter.enabled ? "ON " : "OFF ") +
                CorrectionFilter::code(filter.type) + " Fc " + decimalText(filter.frequency) + " Hz";
        if (CorrectionFilter::hasGain(filter.type)) text += " Gain " + decimalText(filter.gain) + " dB";
        if (filter.q) text += " Q " + decimalText(*filter.q);
        text += "\n";
    }
    return text;
}

} // namespace tolvo::ParametricEQText
