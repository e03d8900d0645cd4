#pragma once

namespace tolvo::ControlBus {

// Where a running TOLVO answers on the session bus. The name is also what keeps it single.
inline constexpr const char* service = "com.tolvo.app";
inline constexpr const char* path = "/com/tolvo/app";
inline constexpr const char* interface = "com.tolvo.app.Control"; // also in ControlService's class info

// The errors its methods answer with.
inline constexpr const char* unknownPresetError = "com.tolvo.app.Error.UnknownPreset";
inline constexpr const char* notOnError = "com.tolvo.app.Error.NotOn";
inline constexpr const char* badApplicationError = "com.tolvo.app.Error.BadApplicationName";
inline constexpr const char* startFailedError = "com.tolvo.app.Error.StartFailed";
inline constexpr const char* invalidGainError = "com.tolvo.app.Error.InvalidGain";

} // namespace tolvo::ControlBus
