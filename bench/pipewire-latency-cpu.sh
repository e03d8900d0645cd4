#!/usr/bin/env bash
# Latency, CPU, memory and late callbacks of the single-device path on a private sound server,
# beside direct playback and the server's own filter-chain module, in one run; then the buffered
# path's CPU against it ("buffered": that comparison alone).
#   bench/pipewire-latency-cpu.sh [seconds of the late-callback run, default 60] [buffered]
set -euo pipefail
cd "$(dirname "$0")/.."
exec build/bench/tolvo-pipewire-bench "${1:-60}" ${2:+"$2"}
