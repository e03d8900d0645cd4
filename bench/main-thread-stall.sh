#!/usr/bin/env bash
# The main thread's longest stall while the equalizer is turned on and off on a private sound
# server, beside the same heartbeat's idle gap, in one run.
#   bench/main-thread-stall.sh [on/off cycles, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."
exec build/bench/tolvo-main-thread-stall-bench "${1:-20}"
