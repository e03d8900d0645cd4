#include "audio/hal/Dictionary.h"

namespace tolvo::hal {

const DictionaryValue* Dictionary::find(const std::string& key) const {
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

const bool* Dictionary::boolean(const std::string& key) const {
    const DictionaryValue* value = find(key);
    return value ? std::get_if<bool>(value) : nullptr;
}

const std::int64_t* Dictionary::integer(const std::string& key) const {
    const DictionaryValue* value = find(key);
    return value ? std::get_if<std::int64_t>(value) : nullptr;
}

const std::string* Dictionary::text(const std::string& key) const {
    const DictionaryValue* value = find(key);
    return value ? std::get_if<std::string>(value) : nullptr;
}

const DictionaryArray* Dictionary::array(const std::string& key) const {
    const DictionaryValue* value = find(key);
    return value ? std::get_if<DictionaryArray>(value) : nullptr;
}

} // namespace tolvo::hal
