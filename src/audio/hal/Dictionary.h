#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tolvo::hal {

class Dictionary;

// A value of a description dictionary: a Boolean, an integer, a text or a list of dictionaries.
using DictionaryArray = std::vector<Dictionary>;
using DictionaryValue = std::variant<bool, std::int64_t, std::string, DictionaryArray>;

// A text-keyed dictionary of typed values, as handed to aggregate-device creation.
class Dictionary {
public:
    Dictionary() = default;
    Dictionary(std::initializer_list<std::pair<const std::string, DictionaryValue>> entries) : entries_(entries) {}

    void set(const std::string& key, DictionaryValue value) { entries_.insert_or_assign(key, std::move(value)); }
    const DictionaryValue* find(const std::string& key) const;
    const std::map<std::string, DictionaryValue>& entries() const noexcept { return entries_; }

    // Typed look-ups: null when the key is missing or holds another type.
    const bool* boolean(const std::string& key) const;
    const std::int64_t* integer(const std::string& key) const;
    const std::string* text(const std::string& key) const;
    const DictionaryArray* array(const std::string& key) const;

    friend bool operator==(const Dictionary&, const Dictionary&) = default;

private:
    std::map<std::string, DictionaryValue> entries_;
};

// The keys of an aggregate-device description and of its sub-device and sub-tap entries.
namespace aggregate_key {
inline constexpr const char* name = "name";
inline constexpr const char* uid = "uid";
inline constexpr const char* isPrivate = "private";
inline constexpr const char* isStacked = "stacked";
inline constexpr const char* tapAutoStart = "tapautostart";
inline constexpr const char* masterSubDevice = "master";
inline constexpr const char* subDeviceList = "subdevices";
inline constexpr const char* tapList = "taps";
// In a "subdevices" entry.
inline constexpr const char* subDeviceUID = "uid";
inline constexpr const char* subDeviceInputChannels = "channels-in";
// In a "taps" entry.
inline constexpr const char* subTapUID = "uid";
inline constexpr const char* subTapDriftCompensation = "drift";
} // namespace aggregate_key

} // namespace tolvo::hal
