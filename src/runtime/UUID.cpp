#include "runtime/UUID.h"

#include <cstdio>
#include <mutex>
#include <random>

namespace tolvo {

UUID UUID::random() {
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    UUID uuid;
    {
        std::lock_guard guard(mutex);
        for (int half = 0; half < 2; ++half) {
            const std::uint64_t bits = generator();
            for (int i = 0; i < 8; ++i) uuid.bytes[half * 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
        }
    }
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40); // version 4
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return uuid;
}

std::string UUID::toString() const {
    char text[37];
    const auto& b = bytes;
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

} // namespace tolvo
