#pragma once

namespace tolvo {

// SIGTERM, SIGINT and SIGHUP (a session ending, a service manager stopping us, Ctrl-C) quit the
// application through its event loop, so the audio path is stopped as it is on QUIT.
namespace TerminationSignals {

// Call once, after the QApplication exists.
void install();

} // namespace TerminationSignals

} // namespace tolvo
