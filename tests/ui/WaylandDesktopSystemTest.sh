#!/usr/bin/env bash
# The real application on a headless Wayland desktop: sway with waybar (whose tray is a
# StatusNotifierItem host) and XWayland, a private session bus and a private sound server, all run
# as one unprivileged user (sway refuses to run as root). TOLVO's icon appears in waybar's tray;
# its menu works over the dbusmenu interface; activating the icon opens the panel under the bar
# (on XWayland, as TOLVO chooses when DISPLAY is set); switching on from the menu equalizes a tone
# measured at the speakers' monitor. Then without XWayland: TOLVO runs as a native Wayland client
# and the icon opens and closes the panel as a floating window of its own.
# Exits 77 (skipped) when a tool it needs is missing.
#
#   WaylandDesktopSystemTest.sh TOLVO_BINARY SCRIPTS_DIR
set -euo pipefail

tolvo="$1"
scripts="$(cd "$2" && pwd)"
support="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

for tool in sway swaymsg waybar Xwayland grim setpriv dbus-daemon gdbus xwininfo jq sox pipewire wireplumber \
  pw-play pw-record convert compare; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
done
ls /usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so >/dev/null 2>&1 ||
  { echo "skipped: Qt's Wayland platform (qt6-wayland) is not installed"; exit 77; }

scratch="$(mktemp -d /tmp/tolvo-wayland-test.XXXXXX)"
chmod 0755 "$scratch"
# Everything of the desktop runs as one user: as root, an unprivileged one. That user may not be
# able to enter the checkout (a private folder), so it runs copies of the program and of the sound
# server's script and configuration, made in the scratch folder.
if [ "$(id -u)" -eq 0 ]; then
  uid=65534 gid=65534
  become=(setpriv "--reuid=$uid" "--regid=$gid" --clear-groups)
  mkdir -p "$scratch/checkout/scripts" "$scratch/checkout/config"
  cp "$scripts/soundserver.sh" "$scratch/checkout/scripts/"
  cp -r "$scripts/../config/pipewire-headless" "$scratch/checkout/config/"
  cp "$tolvo" "$scratch/checkout/tolvo"
  tolvo="$scratch/checkout/tolvo" scripts="$scratch/checkout/scripts"
  chown -R "$uid:$gid" "$scratch"
else
  become=()
fi
runtime="$scratch/sound/runtime"
# The user's command with the desktop's environment; extra VAR=value words go first.
# TMPDIR too: TOLVO's trace and the toolkit's files stay in the scratch folder.
as_user=("${become[@]}" env -i "PATH=$PATH" "HOME=$scratch" "XDG_RUNTIME_DIR=$runtime"
  "XDG_CONFIG_HOME=$scratch/config" "TMPDIR=$scratch/tmp" NO_AT_BRIDGE=1)
# A sanitizer build keeps its options (suppressions) through the cleared environment. The graphics
# drivers a native Wayland client loads have no frame pointers: only the slow unwinder reaches the
# system library a leak of theirs comes from, by which it is suppressed.
[ -z "${ASAN_OPTIONS:-}" ] || ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0"
for option in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
  value="${!option:-}"
  [ -n "$value" ] || continue
  # A suppressions file in the checkout is read from a copy the desktop's user can reach.
  if [ -n "${uid:-}" ] && [[ "$value" =~ suppressions=([^:]*) ]]; then
    file="${BASH_REMATCH[1]}"
    cp "$file" "$scratch/checkout/$option.supp"
    chown "$uid:$gid" "$scratch/checkout/$option.supp"
    value="${value/suppressions=$file/suppressions=$scratch/checkout/$option.supp}"
  fi
  as_user+=("$option=$value")
done
sway_pid="" bus_pid="" app_pid="" tone_pid=""
cleanup() {
  local rc=$?
  for pid in "$tone_pid" "$app_pid" "$sway_pid" "$bus_pid"; do
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
  done
  [ -n "$sway_pid" ] && for ((i = 0; i < 30; i++)); do kill -0 "$sway_pid" 2>/dev/null || break; sleep 0.1; done
  "${become[@]}" "$scripts/soundserver.sh" stop "$scratch/sound" || true
  if [ "$rc" -eq 0 ]; then
    rm -rf "$scratch"
  else
    # What is kept belongs to whoever ran the test, not to the user the desktop ran as.
    [ -z "${uid:-}" ] || chown -R "$(id -u):$(id -g)" "$scratch"
    echo "kept for inspection: $scratch" >&2
  fi
}
trap cleanup EXIT

source "$support/DesktopTestSupport.sh"

# The sound server first: its start makes the runtime folder the desktop shares.
"${become[@]}" "$scripts/soundserver.sh" start "$scratch/sound"

"${as_user[@]}" mkdir -p "$scratch/config/sway" "$scratch/config/waybar" "$scratch/app" "$scratch/tmp"
cat >"$scratch/config/sway/config" <<CONFIG
output HEADLESS-1 resolution 1280x800
xwayland enable
exec sh -c 'printf %s "\$DISPLAY" > $scratch/x-display.tmp && mv $scratch/x-display.tmp $scratch/x-display'
bar {
  swaybar_command waybar
}
CONFIG
cat >"$scratch/config/waybar/config" <<'CONFIG'
{ "position": "top", "height": 30, "modules-right": ["tray"], "tray": { "spacing": 4 } }
CONFIG

"${as_user[@]}" dbus-daemon --session --fork --nopidfile --print-address=4 --print-pid=5 \
  4>"$scratch/bus.address" 5>"$scratch/bus.pid"
bus_pid="$(cat "$scratch/bus.pid")"
as_user+=("DBUS_SESSION_BUS_ADDRESS=$(cat "$scratch/bus.address")")

"${as_user[@]}" WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
  sway -c "$scratch/config/sway/config" >"$scratch/sway.log" 2>&1 &
sway_pid=$!
wait_for '[ -s "$scratch/x-display" ] && ls "$runtime"/sway-ipc.* >/dev/null 2>&1' 100 ||
  fail "sway did not come up: $(tail -n 5 "$scratch/sway.log")"
wayland_display="$(cd "$runtime" && ls wayland-* | grep -v lock | head -n1)"
as_user+=("WAYLAND_DISPLAY=$wayland_display" "SWAYSOCK=$(ls "$runtime"/sway-ipc.* | head -n1)")
x_display="$(cat "$scratch/x-display")"

watcher_items() {
  "${as_user[@]}" gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
    -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems 2>/dev/null
}
# waybar's tray brings the watcher and registers as its host; Qt uses a StatusNotifierItem only
# when a host is there at start.
host_registered() {
  "${as_user[@]}" gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
    -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered 2>/dev/null |
    grep -q true
}
wait_for host_registered 150 || fail "waybar's tray did not register as a host"
"${as_user[@]}" grim "$scratch/before.png"

start_tolvo() {
  "${as_user[@]}" XDG_CONFIG_HOME="$scratch/app" "$@" "$tolvo" >>"$scratch/tolvo.log" 2>&1 &
  app_pid=$!
  wait_for '[ "$(watcher_items | grep -o "'"'"':[^'"'"']*'"'"'" | wc -l)" -gt 0 ]' 100 ||
    fail "TOLVO's item did not register with waybar's tray"
  local item
  item="$(watcher_items | grep -o "'[^']*'" | head -n1 | tr -d "'")"
  service="${item%%/*}"
  object="/StatusNotifierItem"
  [ "$service" != "$item" ] && object="/${item#*/}"
  menu_path="$(item_call org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu |
    grep -o "'/[^']*'" | tr -d "'")"
  [ -n "$menu_path" ] || fail "the item has no menu"
}
stop_tolvo() {
  menu Event "$(entry_id "Quit TOLVO")" clicked '<0>' 0 >/dev/null
  wait_for '! kill -0 "$app_pid" 2>/dev/null' 100 || fail "Quit TOLVO did not end TOLVO"
  wait "$app_pid" || fail "TOLVO exited with status $?"
  app_pid=""
  # The watcher drops the item once its owner has left the bus.
  wait_for '[ -z "$(watcher_items | grep -o "'"'"':[^'"'"']*'"'"'")" ]' 100 || fail "the item stayed registered"
}
item_call() { "${as_user[@]}" gdbus call --session -d "$service" -o "$object" -m "$1" -- "${@:2}"; }
menu() { "${as_user[@]}" gdbus call --session -d "$service" -o "$menu_path" -m "com.canonical.dbusmenu.$1" -- "${@:2}"; }
entry() { menu GetLayout 0 -1 '@as []' | grep -o "([0-9]*, {[^}]*'label': <'$1'>[^}]*}"; }
entry_id() { entry "$1" | grep -o '^([0-9]*' | tr -d '('; }
checked() { entry "$1" | grep -q "'toggle-state': <1>"; }
# Where waybar draws: the tray at the right end of its 30-pixel bar.
icon_x=1262 icon_y=15

# --- On XWayland, as TOLVO chooses with DISPLAY set --------------------------------------------
start_tolvo DISPLAY="$x_display"
# compare prints how many pixels differ (and exits 1 when any do).
icon_drawn() {
  "${as_user[@]}" grim "$scratch/with-icon.png"
  local changed
  changed="$(compare -metric AE "$scratch/before.png[60x30+1220+0]" "$scratch/with-icon.png[60x30+1220+0]" \
    null: 2>&1 || true)"
  [ "${changed%% *}" -gt 20 ] 2>/dev/null
}
wait_for icon_drawn 50 || fail "no icon appeared in waybar's tray"

for label in "Open TOLVO" "Equalizer On" "A/B Bypass" AirPods Vocal Electro Rock "Launch at Login" "EQ per Device" "Quit TOLVO"; do
  [ -n "$(entry "$label")" ] || fail "the menu has no \"$label\""
done
menu Event "$(entry_id Rock)" clicked '<0>' 0 >/dev/null
settings="$scratch/app/tolvo/settings.json"
wait_for '[ -f "$settings" ] && [ "$(jq -c .bandGains "$settings")" = "[10,0,-2,-6,2]" ]' 50 ||
  fail "Rock's gains were not stored"
wait_for 'checked Rock' 20 || fail "Rock is not checked"

# What waybar does on a click: activate the item there. The panel opens under the bar.
panel_window() { "${as_user[@]}" DISPLAY="$x_display" xwininfo -root -tree 2>/dev/null |
  sed -n 's/^ *\(0x[0-9a-f]*\) "TOLVO": ([^)]*)  \([0-9]*\)x\([0-9]*\)+\(-*[0-9]*\)+\(-*[0-9]*\).*/\1 \2 \3 \4 \5/p' |
  while read -r id w h x y; do
    [ "$w" -gt 200 ] && "${as_user[@]}" DISPLAY="$x_display" xwininfo -id "$id" | grep -q 'IsViewable' &&
      echo "$w $h $x $y"
  done | head -n1; }
item_call org.kde.StatusNotifierItem.Activate "$icon_x" "$icon_y" >/dev/null
wait_for '[ -n "$(panel_window)" ]' 50 || fail "activating the icon did not open the panel"
read -r width height x y <<<"$(panel_window)"
# Composited: the card lies 14 inside the window.
card_top=$((y + 14)) card_left=$((x + 14)) card_right=$((x + width - 14)) card_bottom=$((y + height - 14))
[ "$card_top" -ge 30 ] || fail "the panel (top $card_top) covers the bar"
[ "$card_top" -le 40 ] || fail "the panel (top $card_top) does not open beside the bar"
[ "$card_left" -ge 0 ] && [ "$card_right" -le 1280 ] && [ "$card_bottom" -le 800 ] || fail "the panel leaves the screen"
# The card is drawn there: the panel's magenta at its top left, just inside the corner.
card_drawn() {
  "${as_user[@]}" grim "$scratch/panel.png"
  pixel="$(convert "$scratch/panel.png" -crop "1x1+$((card_left + 20))+$((card_top + 20))" -depth 8 txt:- |
    grep -o '#[0-9A-F]\{6\}')"
  [ "$((16#${pixel:1:2}))" -gt 120 ] && [ "$((16#${pixel:3:2}))" -lt 100 ]
}
wait_for card_drawn 30 || fail "the panel is not drawn beside the bar (pixel $pixel)"
item_call org.kde.StatusNotifierItem.Activate "$icon_x" "$icon_y" >/dev/null || true

# Equalizing: a 2 kHz tone at the speakers' monitor, off and then on with Rock (-6 dB there).
eval "$("$scripts/soundserver.sh" env "$scratch/sound")"
sox -n -r 48000 -c 2 -b 16 "$scratch/tone.wav" synth 30 sine 2000 gain -12
chown "${uid:-$(id -u)}" "$scratch/tone.wav" 2>/dev/null || true
"${as_user[@]}" pw-play "$scratch/tone.wav" &
tone_pid=$!
record_rms() {
  "${as_user[@]}" pw-record --target speakers --rate 48000 --channels 2 --format f32 "$scratch/$1.wav" &
  local pid=$!
  sleep 1.5
  kill -INT "$pid"
  wait "$pid" || true
  sox "$scratch/$1.wav" -n trim 0.3 stat 2>&1 | awk '/^RMS +amplitude/ {print $3}'
}
# The level unequalized, once the tone has reached the speakers (a -12 dB sine has an RMS of 0.18).
tries=0
until off="$(record_rms off)" && awk -v a="$off" 'BEGIN { exit !(a > 0.1) }'; do
  tries=$((tries + 1))
  [ "$tries" -lt 5 ] || fail "the tone did not reach the speakers (RMS $off)"
done
menu Event "$(entry_id "Equalizer On")" clicked '<0>' 0 >/dev/null
wait_for 'checked "Equalizer On"' 100 || fail "the menu does not show the equalizer on"
# Rock cuts 2 kHz by 6 dB, with the neighbouring bands and the makeup gain somewhat more. The
# stream reaches the equalizer once the path is up: a loaded machine may take a few tries.
equalized() {
  on="$(record_rms on)"
  change="$(awk -v a="$off" -v b="$on" 'BEGIN { if (a <= 0 || b <= 0) print "none"; else printf "%.1f", 20 * log(b / a) / log(10) }')"
  awk -v c="$change" 'BEGIN { exit !(c != "none" && c <= -4 && c >= -20) }'
}
tries=0
until equalized; do
  tries=$((tries + 1))
  [ "$tries" -lt 5 ] || fail "switching on did not equalize the tone: $change dB (RMS off $off, on $on)"
done
kill "$tone_pid" 2>/dev/null || true
wait "$tone_pid" 2>/dev/null || true
tone_pid=""
stop_tolvo

# --- Native Wayland, no X display ------------------------------------------------------------------
start_tolvo
floating_panel() { "${as_user[@]}" swaymsg -t get_tree | jq -c '[.. | objects | select(.name? == "TOLVO" and .app_id? != null and .visible == true)
  | {rect, type}] | first // empty'; }
item_call org.kde.StatusNotifierItem.Activate "$icon_x" "$icon_y" >/dev/null
wait_for '[ -n "$(floating_panel)" ]' 50 || fail "natively, activating the icon did not open the panel"
[ "$(floating_panel | jq -r .type)" = floating_con ] || fail "natively, the panel is tiled: $(floating_panel)"
item_call org.kde.StatusNotifierItem.Activate "$icon_x" "$icon_y" >/dev/null
wait_for '[ -z "$(floating_panel)" ]' 50 || fail "natively, activating the icon again did not close the panel"
stop_tolvo
echo "ok: icon in waybar's tray, menu works, panel under the bar on XWayland, equalized ($change dB at 2 kHz), native window"
