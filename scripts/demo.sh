#!/usr/bin/env bash
# A self-contained demonstration for a machine without a desktop or a sound server: a private
# sound server with virtual speakers, a virtual display with a tray and a compositor, and TOLVO
# switched on with the "Rock" preset while pink noise plays. Writes a screenshot of the open panel
# (live spectrum included), the screen around it, the signal played and what reached the speakers
# into one folder, and prints where that is.
#
#   demo.sh TOLVO_BINARY [OUTPUT_DIR]
set -euo pipefail

tolvo="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="${2:-$(pwd)/build/demo/$(date +%Y%m%d-%H%M%S)}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
scratch="$(mktemp -d /tmp/tolvo-demo.XXXXXX)"

app_pid="" player_pid="" recorder_pid=""
stop_pid() { if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then kill -"${2:-TERM}" "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi; }
cleanup() {
  stop_pid "$recorder_pid" INT
  stop_pid "$player_pid"
  stop_pid "$app_pid"
  "$scripts/virtualdesktop.sh" stop "$scratch/desktop" >/dev/null 2>&1 || true
  "$scripts/soundserver.sh" stop "$scratch/sound" >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

wait_for() {
  local check="$1" tries="$2"
  for ((i = 0; i < tries; i++)); do
    if eval "$check"; then return 0; fi
    sleep 0.1
  done
  return 1
}
fail() {
  echo "demo: $*" >&2
  [ -f "$out/tolvo.log" ] && tail -n 20 "$out/tolvo.log" >&2
  exit 1
}

echo "demo: starting a private sound server and a virtual display with a tray"
"$scripts/soundserver.sh" start "$scratch/sound"
eval "$("$scripts/soundserver.sh" env "$scratch/sound")"
"$scripts/virtualdesktop.sh" start "$scratch/desktop"
eval "$("$scripts/virtualdesktop.sh" env "$scratch/desktop")"

echo "demo: starting TOLVO, switched on"
mkdir -p "$scratch/config" "$scratch/tmp"
XDG_CONFIG_HOME="$scratch/config" TMPDIR="$scratch/tmp" TOLVO_AUTOSTART=1 QT_QPA_PLATFORM=xcb \
  "$tolvo" >"$out/tolvo.log" 2>&1 &
app_pid=$!
icon_window() { "$scripts/virtualdesktop.sh" tray-icon "$scratch/desktop" tolvo; }
wait_for '[ -n "$(icon_window)" ]' 100 || fail "TOLVO's tray icon did not appear"

echo "demo: playing pink noise"
sox -n -r 48000 -c 2 -b 16 "$out/played.wav" synth 14 pinknoise gain -5 fade 0.2 14 0.2
pw-play "$out/played.wav" >/dev/null 2>&1 &
player_pid=$!
# Running once the signal monitor reports its first second.
wait_for 'grep -q "frames " "$out/tolvo.log"' 100 || fail "TOLVO did not switch on"

# Open the panel from the icon, then choose "Rock" from the keyboard: Tab goes A/B, the switch,
# then the pills AIRPODS, VOCAL, ELECTRO, ROCK.
eval "$(xdotool getwindowgeometry --shell "$(icon_window)")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
panel_window() { xdotool search --onlyvisible --name '^TOLVO$' 2>/dev/null | while read -r w; do
  xwininfo -id "$w" | grep -q 'Width: 348' && echo "$w"; done | head -n1; }
wait_for '[ -n "$(panel_window)" ]' 50 || fail "the panel did not open"
sleep 0.3
xdotool key Tab Tab Tab Tab Tab Tab space

echo "demo: recording the equalized speakers"
sleep 1.5
pw-record --target speakers --rate 48000 --channels 2 --format f32 "$scratch/recorded.wav" >/dev/null 2>&1 &
recorder_pid=$!
sleep 6
eval "$(xdotool getwindowgeometry --shell "$(panel_window)")"
import -window root "$out/screen.png"
convert "$out/screen.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out/panel.png"
stop_pid "$recorder_pid" INT
recorder_pid=""
sox -V1 "$scratch/recorded.wav" -b 16 "$out/equalized.wav"

kill -TERM "$app_pid"
wait "$app_pid" || true
app_pid=""

echo "demo: done. In $out:"
echo "  panel.png      the open panel with its live spectrum"
echo "  screen.png     the whole virtual screen, tray included"
echo "  played.wav     the pink noise another application played"
echo "  equalized.wav  what reached the speakers through TOLVO (Rock)"
echo "  tolvo.log      TOLVO's trace"
