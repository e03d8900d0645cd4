#include "runtime/FileSizeLimit.h"

#include <csignal>

namespace tolvo::FileSizeLimit {

void failWritesInsteadOfEnding() { std::signal(SIGXFSZ, SIG_IGN); }

} // namespace tolvo::FileSizeLimit
