#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::EQLog {

// The one trace operation. The message producer is evaluated exactly once, on the calling thread;
// the line then goes to the journal (synchronously), and to standard error ("[tolvo] " prefix) and
// the file "tolvo-diagnostic.log" in the per-user temporary directory (on a background queue, in
// call order). Never fails and never reports an error. Not real-time safe.
void trace(const std::function<std::string()>& message);
void trace(std::string_view message);

// Where the diagnostic recordings go: "tolvo/diagnostics" in the desktop's per-user cache folder
// ($XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache), on disk rather than in a
// temporary folder that may be memory. Empty when neither variable gives a folder. Never created
// here.
std::optional<std::filesystem::path> diagnosticsDirectory();

// Waits until every line traced so far has been written to standard error and the file.
void flush();

// Receives every traced message on the tracing thread (tests and in-process viewers).
// One observer at a time; pass nullptr to remove it.
void setObserver(std::function<void(const std::string&)> observer);

// The trace vocabulary's renderings: doubles in their shortest round-trip form with ".0" on whole
// numbers (48000.0), Booleans as "true" and "false".
std::string describe(double value);
std::string describe(bool value);

// printf-style formatting in the C locale whatever locale the process runs under (the toolkit sets
// the user's), so a trace format's numbers always carry a decimal point.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

} // namespace tolvo::EQLog
