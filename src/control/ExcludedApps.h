#pragma once

#include <QJsonValue>
#include <QString>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tolvo {

// The applications whose streams TOLVO leaves on the device they would play on without it, stored
// as an array of names under "excludedApps". A name is what a stream says of its program: its
// application.process.binary, else its application.name; matched exactly.
namespace ExcludedApps {

inline constexpr const char* key = "excludedApps";
inline constexpr std::size_t maxNameBytes = 255;

// The name as stored and matched (without surrounding white space); none when it cannot be an
// application's: empty, longer than maxNameBytes in UTF-8, or holding a control character.
std::optional<std::string> normalized(const QString& name);

// The entries of `value` that name an application, in order, each once; every other entry is
// dropped with a trace line of its own. A value that is not an array is dropped whole, traced;
// an absent one is an empty list.
std::vector<std::string> parse(const QJsonValue& value);

// The stored list, as parse reads it.
std::vector<std::string> load();
void save(const std::vector<std::string>& names);

} // namespace ExcludedApps

} // namespace tolvo
