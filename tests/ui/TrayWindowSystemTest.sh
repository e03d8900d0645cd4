#!/usr/bin/env bash
# The real application on a virtual display with a tray host and a compositor, on a private sound
# server: the icon is in the tray, a click opens the panel under it, the icon changes when the
# equalizer is switched on, a click outside closes the panel, so does one on the icon where the
# panel's shadow lies over it, and QUIT leaves nothing of TOLVO in the sound server; at a scale of
# 2 the panel opens scaled down to fit the screen. Exits 77 (skipped) when a tool it needs is
# missing.
#
#   TrayWindowSystemTest.sh TOLVO_BINARY SCRIPTS_DIR
set -euo pipefail

tolvo="$1"
scripts="$2"

for tool in Xvfb trayer xcompmgr xdotool xwininfo import compare dbus-daemon pipewire wireplumber pw-dump jq \
  gtk-sni-tray-standalone gdbus; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
done

scratch="$(mktemp -d /tmp/tolvo-tray-test.XXXXXX)"
app_pid="" host_pid=""
cleanup() {
  local rc=$?
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then kill -TERM "$app_pid" 2>/dev/null || true; fi
  [ -z "$host_pid" ] || kill -TERM "$host_pid" 2>/dev/null || true
  "$scripts/virtualdesktop.sh" stop "$scratch/desktop" || true
  "$scripts/soundserver.sh" stop "$scratch/sound" || true
  if [ "$rc" -eq 0 ]; then rm -rf "$scratch"; else echo "kept for inspection: $scratch" >&2; fi
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/DesktopTestSupport.sh"

start_sound_and_desktop

mkdir -p "$scratch/config" "$scratch/tmp"
XDG_CONFIG_HOME="$scratch/config" TMPDIR="$scratch/tmp" QT_QPA_PLATFORM=xcb "$tolvo" >"$scratch/tolvo.log" 2>&1 &
app_pid=$!

icon_window() { "$scripts/virtualdesktop.sh" tray-icon "$scratch/desktop" tolvo; }
wait_for '[ -n "$(icon_window)" ]' 100 || fail "no TOLVO icon in the tray"
icon="$(icon_window)"
eval "$(xdotool getwindowgeometry --shell "$icon")"
icon_x=$X icon_y=$Y icon_w=$WIDTH icon_h=$HEIGHT
icon_crop="${icon_w}x${icon_h}+${icon_x}+${icon_y}"

panel_window() { xdotool search --onlyvisible --name '^TOLVO$' 2>/dev/null | while read -r w; do
  [ "$w" != "$icon" ] && xwininfo -id "$w" | grep -q 'Map State: IsViewable' && echo "$w"; done | head -n1; }

import -window root "$scratch/off.png"
xdotool mousemove $((icon_x + icon_w / 2)) $((icon_y + icon_h / 2)) click 1
wait_for '[ -n "$(panel_window)" ]' 50 || fail "a click on the icon did not open the panel"
panel="$(panel_window)"
eval "$(xdotool getwindowgeometry --shell "$panel")"
# The card sits inside a shadow margin of 14 under a compositor.
card_x=$((X + 14)) card_y=$((Y + 14)) card_w=$((WIDTH - 28)) card_bottom=$((Y + HEIGHT - 14))
[ "$card_w" -eq 320 ] || fail "the panel card is $card_w wide"
[ "$card_y" -ge $((icon_y + icon_h - 2)) ] && [ "$card_y" -le $((icon_y + icon_h + 2)) ] ||
  fail "the panel (top $card_y) does not open under the icon (bottom $((icon_y + icon_h)))"
[ $((card_x + card_w)) -le 1280 ] || fail "the panel leaves the screen"
[ "$card_x" -le $((icon_x + icon_w)) ] || fail "the panel is not under the icon"

# Switch on from the keyboard: the panel opens with the focus on its first control, the switch
# while A/B is disabled.
xdotool key space
# compare exits 1 when the images differ (0 alike, 2 on an error).
icon_changed() {
  local rc=0
  import -window root "$scratch/now.png"
  compare -metric AE "$scratch/off.png[$icon_crop]" "$scratch/now.png[$icon_crop]" null: 2>/dev/null || rc=$?
  [ "$rc" -eq 1 ]
}
wait_for icon_changed 100 ||
  fail "the icon did not change when TOLVO was switched on"
# Kept for inspection should a later step fail: the panel once the monitor's first poll is in.
wait_for 'grep -q "frames " "$scratch/tolvo.log"' 50 || fail "the signal monitor did not report once switched on"
import -window root "$scratch/on.png"

# A click outside closes the panel; the icon opens it again.
xdotool mousemove 200 500 click 1
wait_for '[ -z "$(panel_window)" ]' 50 || fail "a click outside did not close the panel"
xdotool mousemove $((icon_x + icon_w / 2)) $((icon_y + icon_h / 2)) click 1
wait_for '[ -n "$(panel_window)" ]' 50 || fail "the panel did not open again"
# The lower half of the icon lies under the panel's invisible shadow margin: a click there is a
# click on the icon, which closes the panel, not one that the panel swallows.
[ $((icon_y + icon_h - 4)) -ge "$Y" ] || fail "the test expects the shadow margin over the icon"
xdotool mousemove $((icon_x + icon_w / 2)) $((icon_y + icon_h - 4)) click 1
wait_for '[ -z "$(panel_window)" ]' 50 || fail "a click on the icon under the shadow margin was swallowed"
xdotool mousemove $((icon_x + icon_w / 2)) $((icon_y + icon_h / 2)) click 1
wait_for '[ -n "$(panel_window)" ]' 50 || fail "the panel did not open again"

# QUIT: the right half of the footer, 60 above the card's bottom edge.
xdotool mousemove $((card_x + 232)) $((card_bottom - 60)) click 1
wait_for '! kill -0 "$app_pid" 2>/dev/null' 100 || fail "QUIT did not end TOLVO"
wait "$app_pid" || fail "TOLVO exited with status $?"
app_pid=""
# Nodes (tap, filter, streams) and the client itself, by the names they carry.
leftovers="$(pw-dump 2>/dev/null | jq -c '[.[] | select(.info.props // {} |
  [."node.name", ."node.description", ."media.name", ."application.name", ."application.process.binary"] |
  map(select(type == "string" and test("tolvo"; "i"))) | length > 0) | {id, type}]')"
[ "$leftovers" = "[]" ] || fail "TOLVO objects remain in the sound server: $leftovers"

# At a scale of 2 the 1280 x 800 screen is 640 x 400 points, less than the panel's height: the panel
# opens scaled down to fit under the icon, and QUIT at the bottom still works.
XDG_CONFIG_HOME="$scratch/config" TMPDIR="$scratch/tmp" QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=2 "$tolvo" \
  >>"$scratch/tolvo.log" 2>&1 &
app_pid=$!
wait_for '[ -n "$(icon_window)" ]' 100 || fail "no TOLVO icon in the tray at a scale of 2"
icon="$(icon_window)"
eval "$(xdotool getwindowgeometry --shell "$icon")"
icon_x=$X icon_y=$Y icon_w=$WIDTH icon_h=$HEIGHT
xdotool mousemove $((icon_x + icon_w / 2)) $((icon_y + icon_h / 2)) click 1
wait_for '[ -n "$(panel_window)" ]' 50 || fail "a click on the icon did not open the panel at a scale of 2"
eval "$(xdotool getwindowgeometry --shell "$(panel_window)")"
# Pixels per point of the panel as drawn: its 320-point card is narrower than 640 pixels.
card_w=$(( WIDTH * 320 / 348 ))
[ "$card_w" -lt 640 ] || fail "the panel is not scaled down (card $card_w pixels wide)"
card_x=$(( X + (WIDTH - card_w) / 2 )) card_bottom=$(( Y + HEIGHT - (WIDTH - card_w) / 2 ))
# The window is the card and its 14-point shadow margin, each rounded to whole logical pixels on its
# own, so what can be read back of the card is good to one logical pixel (two device pixels here).
awk -v y="$Y" -v h="$HEIGHT" -v w="$WIDTH" 'BEGIN { exit !(y + h - w * 14 / 348 <= 800 + 2) }' ||
  fail "the scaled panel (bottom $card_bottom; window $X,$Y ${WIDTH}x$HEIGHT) is cut off by the screen"
[ $(( Y + (WIDTH - card_w) / 2 )) -ge $((icon_y + icon_h - 2)) ] || fail "the scaled panel covers the icon"
xdotool mousemove $(( card_x + 232 * card_w / 320 )) $(( card_bottom - 60 * card_w / 320 )) click 1
wait_for '! kill -0 "$app_pid" 2>/dev/null' 100 || fail "QUIT on the scaled panel did not end TOLVO"
wait "$app_pid" || fail "TOLVO exited with status $?"
app_pid=""

# A StatusNotifierItem host that comes later (as a desktop's watcher starting after TOLVO): the item
# registers with it and the XEmbed icon leaves the tray, so the desktop shows one icon, not two.
XDG_CONFIG_HOME="$scratch/config" TMPDIR="$scratch/tmp" QT_QPA_PLATFORM=xcb "$tolvo" >>"$scratch/tolvo.log" 2>&1 &
app_pid=$!
wait_for '[ -n "$(icon_window)" ]' 100 || fail "no TOLVO icon in the tray"
# The host itself may fail to start on a loaded machine (its bar and its watcher race): again, then.
start_host() {
  gtk-sni-tray-standalone --watcher --bottom --end --size 30 >>"$scratch/host.log" 2>&1 &
  host_pid=$!
}
start_host
items() { gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
  -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems 2>/dev/null; }
registered() { items | grep -q "':"; }
for attempt in 1 2 3; do
  wait_for 'registered || ! kill -0 "$host_pid" 2>/dev/null' 100 || break
  registered && break
  start_host
done
registered || fail "the item did not register with a host that came later"
wait_for '[ -z "$(icon_window)" ]' 50 || fail "the XEmbed icon stayed beside the StatusNotifierItem"
service="$(items | grep -o "':[^'/]*" | head -n1 | tr -d "'")"
quit_id="$(gdbus call --session -d "$service" -o /MenuBar -m com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []' |
  grep -o "([0-9]*, {[^}]*'label': <'Quit TOLVO'>" | grep -o '^([0-9]*' | tr -d '(')"
gdbus call --session -d "$service" -o /MenuBar -m com.canonical.dbusmenu.Event -- "$quit_id" clicked '<0>' 0 >/dev/null
wait_for '! kill -0 "$app_pid" 2>/dev/null' 100 || fail "Quit TOLVO did not end TOLVO"
wait "$app_pid" || fail "TOLVO exited with status $?"
app_pid=""
kill "$host_pid" 2>/dev/null || true
wait "$host_pid" 2>/dev/null || true
host_pid=""
echo "ok: icon, popup under it, icon follows the switch, outside click closes, QUIT leaves nothing, scaled to fit," \
  "one icon once a StatusNotifierItem host comes"
