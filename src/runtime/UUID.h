#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tolvo {

// A random version-4 UUID.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    static UUID random();
    std::string toString() const;

    friend bool operator==(const UUID&, const UUID&) = default;
};

} // namespace tolvo
