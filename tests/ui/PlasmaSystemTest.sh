#!/usr/bin/env bash
# The real application on headless KDE Plasma (kwin_wayland on a virtual output with XWayland, and
# plasmashell with its bottom panel and system tray), a private session bus and a private sound
# server, run as one unprivileged user. On XWayland, as TOLVO chooses in a Plasma session: the
# item registers and is drawn in the tray, the menu works, activating the icon opens the panel
# above the bottom panel at the icon and again closes it, "Quit TOLVO" ends TOLVO.
# Screenshots go to $TOLVO_DESKTOP_SHOTS when it is set. Exits 77 (skipped) when Plasma or a tool
# it needs is missing.
#
#   PlasmaSystemTest.sh TOLVO_BINARY SCRIPTS_DIR
set -euo pipefail

for tool in kwin_wayland plasmashell Xwayland setpriv dbus-daemon dbus-update-activation-environment gdbus \
  xwininfo convert compare pipewire wireplumber; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
done
/usr/bin/python3 -c 'from gi.repository import Gio' 2>/dev/null ||
  { echo "skipped: python3-gi is not installed"; exit 77; }

here="$(dirname "${BASH_SOURCE[0]}")"
source "$here/DesktopTestSupport.sh"
source "$here/RealDesktopSupport.sh"
desktop_scratch plasma "$1" "$(cd "$2" && pwd)"
kwin_pid="" bus_pid="" app_pid=""
cleanup() {
  local rc=$?
  desktop_cleanup "$app_pid" "$kwin_pid" "$bus_pid"
  if [ "$rc" -eq 0 ]; then rm -rf "$scratch"; else echo "kept for inspection: $scratch" >&2; fi
}
trap cleanup EXIT

# kwin_wayland carries the file capability cap_sys_resource, which a container's bounding set may
# lack (exec then fails): a copy has none.
cp "$(command -v kwin_wayland)" "$scratch/bin/kwin_wayland"
# What a Plasma login does before the shell: the session's variables for bus-activated services
# (the tray's watcher in kded5 among them).
cat >"$scratch/bin/session" <<'EOF'
#!/bin/sh
export QT_QPA_PLATFORM=wayland XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true KDE_SESSION_VERSION=5
dbus-update-activation-environment WAYLAND_DISPLAY DISPLAY QT_QPA_PLATFORM XDG_SESSION_TYPE XDG_CURRENT_DESKTOP \
  KDE_FULL_SESSION KDE_SESSION_VERSION
printf '%s\n' "$DISPLAY" >"$HOME/display.tmp" && mv "$HOME/display.tmp" "$HOME/display"
exec plasmashell
EOF
cat >"$scratch/shot.py" <<'EOF'
import os, subprocess, sys, threading
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
read_end, write_end = os.pipe()
fds = Gio.UnixFDList.new()
index = fds.append(write_end)
data = bytearray()
def drain():
    with os.fdopen(read_end, 'rb') as f:
        for chunk in iter(lambda: f.read(1 << 16), b''):
            data.extend(chunk)
reader = threading.Thread(target=drain)
reader.start()
try:
    reply, _ = bus.call_with_unix_fd_list_sync('org.kde.KWin', '/org/kde/KWin/ScreenShot2', 'org.kde.KWin.ScreenShot2',
        'CaptureActiveScreen', GLib.Variant('(a{sv}h)', ({}, index)), GLib.VariantType('(a{sv})'), 0, 10000, fds, None)
finally:
    os.close(write_end)
    fds = None  # its copy of the write end too, or the reader never sees the end
reader.join()
info = reply.unpack()[0]
width, height, stride = info['width'], info['height'], info['stride']
rows = b''.join(bytes(data[y * stride:y * stride + width * 4]) for y in range(height))
subprocess.run(['convert', '-size', '%dx%d' % (width, height), '-depth', '8', 'bgra:-', '-alpha', 'off', sys.argv[1]],
               input=rows, check=True)
EOF
chmod 0755 "$scratch/bin/session"
chmod -R a+rX "$scratch/bin" "$scratch/shot.py"
[ "$(id -u)" -ne 0 ] || chown -R "$user_id:$user_id" "$scratch/bin" "$scratch/home"
shot() { "${as_user[@]}" /usr/bin/python3 "$scratch/shot.py" "$1" 2>"$scratch/shot.err"; }

"${become[@]}" "$soundserver" start "$scratch/sound" >/dev/null
start_session_bus
# Screenshots for this test's own script: KWin otherwise grants them through the desktop entries'
# database, which it may read before the session has built it.
"${as_user[@]}" KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1 "$scratch/bin/kwin_wayland" --virtual --width 1280 --height 800 --xwayland --no-lockscreen \
  --socket kwin-wayland-0 "$scratch/bin/session" >"$scratch/kwin.log" 2>&1 &
kwin_pid=$!
as_user+=(WAYLAND_DISPLAY=kwin-wayland-0 XDG_CURRENT_DESKTOP=KDE XDG_SESSION_TYPE=wayland KDE_FULL_SESSION=true)
wait_for 'watcher_items >/dev/null && [ -s "$scratch/home/display" ]' 300 ||
  fail "Plasma's tray watcher did not come up: $(tail -n 5 "$scratch/kwin.log")"
# The panel is drawn a little after the watcher is there: wait for its bottom row.
bottom_drawn() {
  shot "$scratch/before.png" || return 1
  [ "$(convert "$scratch/before.png" -crop 1x1+640+790 -depth 8 txt:- | grep -o '#[0-9A-F]\{6\}')" != "#000000" ]
}
wait_for bottom_drawn 300 || fail "Plasma's panel was not drawn: $(tail -n 1 "$scratch/shot.err")"
sleep 1 # the tray's own items settle

as_x=("${as_user[@]}" "DISPLAY=$(cat "$scratch/home/display")")
"${as_x[@]}" XDG_CONFIG_HOME="$scratch/app" "$tolvo" >"$scratch/tolvo.log" 2>&1 &
app_pid=$!
wait_for item_listed 100 || fail "TOLVO's item did not register with Plasma's tray"
find_item
# The system tray sits at the right end of the 44-pixel panel, left of the clock (which changes).
tray_crop="120x44+1020+756"
icon_drawn() {
  shot "$scratch/now.png" || return 1
  local changed
  changed="$(compare -metric AE "$scratch/before.png[$tray_crop]" "$scratch/now.png[$tray_crop]" null: 2>&1 || true)"
  [ "${changed%% *}" -gt 20 ] 2>/dev/null
}
wait_for icon_drawn 50 || fail "no icon in Plasma's tray"
shots_keep "$scratch/now.png" plasma-icon.png

# Where the tray says its icon was clicked: on it, in the panel.
icon_x=1075 icon_y=778
item_call org.kde.StatusNotifierItem.Activate "$icon_x" "$icon_y" >/dev/null
wait_for '[ -n "$(popup)" ]' 50 || fail "activating the icon did not open the panel"
read -r width height x y <<<"$(popup)"
inset=$(((width - 320) / 2)) # the shadow margin around the 320-wide card
card_left=$((x + inset)) card_right=$((x + width - inset)) card_bottom=$((y + height - inset))
[ "$card_bottom" -le 758 ] && [ "$card_bottom" -ge 730 ] ||
  fail "the panel (card bottom $card_bottom) is not above Plasma's panel"
[ "$card_left" -le "$icon_x" ] && [ "$card_right" -ge "$icon_x" ] ||
  fail "the panel (card $card_left..$card_right) is not at the icon ($icon_x)"
[ "$card_right" -le 1280 ] && [ "$y" -ge 0 ] || fail "the panel leaves the screen"
sleep 0.5
shot "$scratch/panel.png" && shots_keep "$scratch/panel.png" plasma-panel-at-icon.png
item_call org.kde.StatusNotifierItem.Activate "$icon_x" "$icon_y" >/dev/null
wait_for '[ -z "$(popup)" ]' 30 || fail "activating the icon again did not close the panel"
check_menu_and_quit
echo "ok: item in Plasma's tray, menu, panel at the icon (card $card_left..$card_right, bottom $card_bottom), quit"
