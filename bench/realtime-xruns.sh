#!/usr/bin/env bash
# Late IO callbacks and the server's xruns of the single-device path at a small quantum, with
# continuous capture on, over a long playback, beside the same playback without TOLVO.
#   bench/realtime-xruns.sh [seconds of playback, default 600] [quantum, default 64]
set -euo pipefail
cd "$(dirname "$0")/.."
exec build/bench/tolvo-realtime-system-bench "${1:-600}" "${2:-64}"
