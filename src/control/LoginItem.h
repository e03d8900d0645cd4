#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo {

// Launch at login as a desktop autostart entry, $XDG_CONFIG_HOME/autostart/tolvo.desktop, that
// starts the running program with --login, a start that shows no window ("tolvo" when it is the
// one the PATH finds, as for an installed TOLVO; else its full path); the program then restores
// the persisted on/off state itself. Failures are traced and show only in the returned state.
namespace LoginItem {

// Writes (on) or removes (off) the entry; returns whether it is enabled afterwards.
bool setEnabled(bool on);

// The entry exists and is neither hidden nor disabled.
bool isEnabled();

// Empty when there is no configuration folder.
std::optional<std::filesystem::path> entryPath();

// The entry's Exec value that runs `program`: the path quoted as one argument and escaped for the
// entry's string syntax (a literal "%" doubled, a backslash written twice).
std::string execValue(const std::filesystem::path& program);

// `text` in the entry's string syntax: a backslash written twice, control characters as escapes.
std::string stringValue(std::string_view text);

} // namespace LoginItem

} // namespace tolvo
