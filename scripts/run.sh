#!/usr/bin/env bash
# What `make run` starts once the build is done: TOLVO in the tray on a desktop session with a
# reachable PipeWire; otherwise the self-contained demonstration (scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

if { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } &&
   command -v pw-cli >/dev/null 2>&1 && timeout 5 pw-cli info 0 >/dev/null 2>&1; then
  exec build/src/app/tolvo
fi
echo "run: no desktop session with a reachable PipeWire — running the demonstration instead"
exec bash scripts/demo.sh build/src/app/tolvo
