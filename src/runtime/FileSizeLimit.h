#pragma once

namespace tolvo::FileSizeLimit {

// A write past the process's file-size limit (ulimit -f) ends the process by default (SIGXFSZ).
// After this call such a write fails with EFBIG instead, as a write to a full disk fails with
// ENOSPC, and the writer handles it as it handles a full disk. Process-wide; call once at start.
void failWritesInsteadOfEnding();

} // namespace tolvo::FileSizeLimit
