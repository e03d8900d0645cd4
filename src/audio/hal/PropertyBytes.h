#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tolvo::hal {

// A property's value as the bytes a caller's buffer receives: a plain value's representation, a
// text's characters without a terminator.
template <typename T>
std::vector<std::uint8_t> bytesOf(const T& value) {
    std::vector<std::uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

inline std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

} // namespace tolvo::hal
