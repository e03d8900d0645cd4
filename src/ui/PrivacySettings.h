#pragma once

namespace tolvo {

// Where the desktop lets the user grant an application access to the sound server. A sandboxed
// TOLVO is refused by the sound server until its permission is granted, so the nearest thing to a
// system-audio recording permission is the desktop's per-application permissions page.
namespace PrivacySettings {

// Opens that page with the first desktop settings program found (a fixed list); false when none
// could be started. The caller shows nothing either way.
bool open();

} // namespace PrivacySettings

} // namespace tolvo
