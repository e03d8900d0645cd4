#!/usr/bin/env bash
# The real application on a StatusNotifierItem host (a watcher and a tray bar along the bottom of a
# virtual X display, on a private session bus) and a private sound server: started at login before
# the host, TOLVO shows no window and its item registers within 2 s of the host's coming; its title
# is "TOLVO" and its icon is named after the installed theme's symbol of the state;
# its menu, read over the dbusmenu interface, has every entry and follows the equalizer's state;
# choosing "Rock" there stores Rock's gains; a click on the icon opens the panel above the bar,
# clear of the icon; "Quit TOLVO" ends it. Exits 77 (skipped) when a tool it needs is missing.
#
#   StatusNotifierSystemTest.sh TOLVO_BINARY SCRIPTS_DIR
set -euo pipefail

tolvo="$1"
scripts="$2"

for tool in Xvfb dbus-daemon gtk-sni-tray-standalone gdbus xdotool xwininfo jq pipewire wireplumber; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
done

scratch="$(mktemp -d /tmp/tolvo-sni-test.XXXXXX)"
pids=()
app_pid=""
cleanup() {
  local rc=$?
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then kill -TERM "$app_pid" 2>/dev/null || true; fi
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  "$scripts/soundserver.sh" stop "$scratch/sound" || true
  if [ "$rc" -eq 0 ]; then rm -rf "$scratch"; else echo "kept for inspection: $scratch" >&2; fi
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/DesktopTestSupport.sh"

"$scripts/soundserver.sh" start "$scratch/sound"
eval "$("$scripts/soundserver.sh" env "$scratch/sound")"

exec 3>"$scratch/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$scratch/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
wait_for '[ -s "$scratch/display" ]' 100 || fail "Xvfb did not start"
export DISPLAY=":$(tr -d '[:space:]' <"$scratch/display")"
dbus-daemon --session --fork --nopidfile --print-address=4 --print-pid=5 4>"$scratch/bus.address" 5>"$scratch/bus.pid"
pids+=("$(cat "$scratch/bus.pid")")
export DBUS_SESSION_BUS_ADDRESS="$(cat "$scratch/bus.address")"

# A login start comes first, before the desktop's tray: it shows no window, and its icon appears
# once the tray does.
mkdir -p "$scratch/config"
# The tray's symbols installed in the icon theme, as a package puts them.
icons="$scratch/data/icons/hicolor/symbolic/apps"
mkdir -p "$icons"
cp "$scripts"/../packaging/icons/com.tolvo.app-o*-symbolic.svg "$icons/"
XDG_CONFIG_HOME="$scratch/config" XDG_DATA_DIRS="$scratch/data:/usr/share" QT_QPA_PLATFORM=xcb "$tolvo" --login \
  >"$scratch/tolvo.log" 2>&1 &
app_pid=$!
wait_for 'grep -q "no system tray found" "$scratch/tolvo.log"' 100 || fail "TOLVO did not start"
sleep 0.5
[ -z "$(xdotool search --onlyvisible --name '^TOLVO$' 2>/dev/null)" ] || fail "a login start with no tray showed a window"

watcher() { gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher "$@" 2>/dev/null; }
items() { watcher -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems; }
# The host itself may die as it starts (its bar and its watcher race): start it again, then.
for attempt in 1 2 3; do
  gtk-sni-tray-standalone --watcher --bottom --end --size 30 >>"$scratch/host.log" 2>&1 &
  host=$!
  pids+=("$host")
  wait_for 'items >/dev/null || ! kill -0 "$host" 2>/dev/null' 100 || break
  items >/dev/null && break
done
items >/dev/null || fail "the host's watcher did not come up"
host_up=$(date +%s%N)
wait_for '[ -n "$(items | grep -o "'"'"'[^'"'"']*'"'"'" | head -n1)" ]' 100 || fail "the item did not register"
registered_ms=$((($(date +%s%N) - host_up) / 1000000))
[ "$registered_ms" -le 2000 ] || fail "the item took $registered_ms ms to register with a tray that came later"

# Items are "service" or "service/path"; TOLVO registers its bus name, at the usual path.
item="$(items | grep -o "'[^']*'" | head -n1 | tr -d "'")"
service="${item%%/*}"
path="/StatusNotifierItem"
[ "$service" != "$item" ] && path="/${item#*/}"
menu_path="$(gdbus call --session -d "$service" -o "$path" -m org.freedesktop.DBus.Properties.Get \
  org.kde.StatusNotifierItem Menu | grep -o "'/[^']*'" | tr -d "'")"
[ -n "$menu_path" ] || fail "the item has no menu"
item_property() { gdbus call --session -d "$service" -o "$path" -m org.freedesktop.DBus.Properties.Get \
  org.kde.StatusNotifierItem "$1"; }
[ "$(item_property Title)" = "(<'TOLVO'>,)" ] || fail "the item's title is $(item_property Title)"
# The host loads the themed symbol by name; the pixmaps are there for a host that cannot.
[ "$(item_property IconName)" = "(<'com.tolvo.app-off-symbolic'>,)" ] ||
  fail "the item's icon name is $(item_property IconName)"
pixmaps="$(item_property IconPixmap)"
[[ "$pixmaps" == *"(22, 22, ["* ]] || fail "the item has no pixmap at 22 pixels: ${pixmaps:0:80}"
menu() { gdbus call --session -d "$service" -o "$menu_path" -m "com.canonical.dbusmenu.$1" -- "${@:2}"; }
layout() { menu GetLayout 0 -1 '@as []'; }
# One entry's properties, by its label: "(id, {props}, ...)".
entry() { layout | grep -o "([0-9]*, {[^}]*'label': <'$1'>[^}]*}"; }
entry_id() { entry "$1" | grep -o '^([0-9]*' | tr -d '('; }
checked() { entry "$1" | grep -q "'toggle-state': <1>"; }
visible() { ! entry "$1" | grep -q "'visible': <false>"; }

for label in "Open TOLVO" "Equalizer On" "A/B Bypass" AirPods Vocal Electro Rock "Launch at Login" "EQ per Device" "Quit TOLVO"; do
  [ -n "$(entry "$label")" ] || fail "the menu has no \"$label\": $(layout)"
done
! checked "Equalizer On" || fail "the equalizer is on at the start"
! visible "A/B Bypass" || fail "A/B is offered while the equalizer is off"
for preset in AirPods Vocal Electro Rock; do ! checked "$preset" || fail "$preset is checked with flat bands"; done

# Choosing Rock applies it: its gains are stored and the entry is checked, as its pill is lit.
menu Event "$(entry_id Rock)" clicked '<0>' 0 >/dev/null
settings="$scratch/config/tolvo/settings.json"
rock_stored() { [ -f "$settings" ] && [ "$(jq -c '[.bandGains, .outputGain]' "$settings")" = '[[10,0,-2,-6,2],-0.5]' ]; }
wait_for rock_stored 50 || fail "Rock's gains were not stored: $(cat "$settings" 2>/dev/null)"
wait_for 'checked Rock' 20 || fail "Rock is not checked after choosing it"
! checked Vocal || fail "two presets are checked"

# Switching on from the menu: the entry follows the running state, and A/B appears.
menu Event "$(entry_id "Equalizer On")" clicked '<0>' 0 >/dev/null
wait_for 'checked "Equalizer On"' 100 || fail "the menu does not show the equalizer on"
wait_for 'visible "A/B Bypass"' 20 || fail "A/B is not offered while the equalizer is on"
wait_for '[ "$(item_property IconName)" = "(<'"'"'com.tolvo.app-on-symbolic'"'"'>,)" ]' 50 ||
  fail "the icon name does not follow the state: $(item_property IconName)"

# The host's bar runs along the bottom; its icon sits at the right end. A click on it opens the
# panel above the bar, so the icon stays clear to close it again.
bar="$(xdotool search --classname gtk-sni-tray-standalone 2>/dev/null | while read -r w; do
  eval "$(xdotool getwindowgeometry --shell "$w")"; [ "$WIDTH" -gt 100 ] && echo "$w"; done | head -n1)"
[ -n "$bar" ] || fail "no tray bar window"
eval "$(xdotool getwindowgeometry --shell "$bar")"
bar_top=$Y
[ "$bar_top" -gt 700 ] || fail "the tray bar is not at the bottom (top $bar_top)"
panel_window() { xdotool search --onlyvisible --name '^TOLVO$' 2>/dev/null | while read -r w; do
  xwininfo -id "$w" | grep -q 'Map State: IsViewable' && echo "$w"; done | head -n1; }
xdotool mousemove 1265 $((bar_top + 15)) click 1
wait_for '[ -n "$(panel_window)" ]' 50 || fail "a click on the icon did not open the panel"
eval "$(xdotool getwindowgeometry --shell "$(panel_window)")"
# No compositor here: the window is the card itself.
[ $((Y + HEIGHT)) -le "$bar_top" ] || fail "the panel (bottom $((Y + HEIGHT))) covers the bar (top $bar_top)"
[ $((X + WIDTH)) -le 1280 ] && [ "$X" -ge 0 ] || fail "the panel leaves the screen"
[ "$WIDTH" -eq 320 ] || fail "the panel is $WIDTH wide"
xdotool mousemove 1265 $((bar_top + 15)) click 1
wait_for '[ -z "$(panel_window)" ]' 50 || fail "a click on the icon did not close the panel"

menu Event "$(entry_id "Quit TOLVO")" clicked '<0>' 0 >/dev/null
wait_for '! kill -0 "$app_pid" 2>/dev/null' 100 || fail "Quit TOLVO did not end TOLVO"
wait "$app_pid" || fail "TOLVO exited with status $?"
app_pid=""
echo "ok: item registered ${registered_ms} ms after the host came, menu entries follow the state, Rock stored, panel above a bottom bar, quit"
