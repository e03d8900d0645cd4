#!/usr/bin/env bash
# The real application on headless GNOME Shell (its own Wayland compositor with XWayland), a
# private session bus and a private sound server, run as one unprivileged user.
#   Stock GNOME (no tray): a launch opens the panel as a window. Turning the AppIndicator extension
#   on then shows the icon within 2 s, TOLVO running natively on Wayland; activating the icon
#   closes the window, TOLVO keeps running, a second launch opens the panel again.
#   With the extension from the start, on XWayland (as TOLVO chooses in a GNOME session): the item
#   registers, the menu works, activating the icon opens the panel under the top bar at the icon
#   and again closes it, "Open TOLVO" in its menu opens it in the bar's corner, "Quit TOLVO" ends
#   TOLVO.
# Screenshots go to $TOLVO_DESKTOP_SHOTS when it is set. Exits 77 (skipped) when GNOME Shell or a
# tool it needs is missing.
#
#   GnomeShellSystemTest.sh TOLVO_BINARY SCRIPTS_DIR
set -euo pipefail

extension=ubuntu-appindicators@ubuntu.com
for tool in gnome-shell gnome-extensions gsettings Xwayland setpriv dbus-daemon gdbus xwininfo convert compare \
  pipewire wireplumber; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
done
[ -d "/usr/share/gnome-shell/extensions/$extension" ] ||
  { echo "skipped: the AppIndicator extension (gnome-shell-extension-appindicator) is not installed"; exit 77; }
/usr/bin/python3 -c 'from gi.repository import Gio' 2>/dev/null ||
  { echo "skipped: python3-gi is not installed"; exit 77; }
ls /usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so >/dev/null 2>&1 ||
  { echo "skipped: Qt's Wayland platform (qt6-wayland) is not installed"; exit 77; }

here="$(dirname "${BASH_SOURCE[0]}")"
source "$here/DesktopTestSupport.sh"
source "$here/RealDesktopSupport.sh"
desktop_scratch gnome "$1" "$(cd "$2" && pwd)"
shell_pid="" bus_pid="" sysbus_pid="" app_pid=""
cleanup() {
  local rc=$?
  desktop_cleanup "$app_pid" "$shell_pid" "$bus_pid" "$sysbus_pid"
  if [ "$rc" -eq 0 ]; then rm -rf "$scratch"; else echo "kept for inspection: $scratch" >&2; fi
}
trap cleanup EXIT

# GNOME Shell answers its screenshot and window-list calls only for callers owning certain names.
cat >"$scratch/shell.py" <<'EOF'
import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
def call(service, path, interface, method, args, reply):
    return bus.call_sync(service, path, interface, method, args, GLib.VariantType(reply), 0, 10000, None).unpack()
def own(name):
    if call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'RequestName',
            GLib.Variant('(su)', (name, 4)), '(u)')[0] != 1:
        sys.exit('cannot own ' + name)
    GLib.usleep(300000)  # until the shell has seen the new owner
if sys.argv[1] == 'screenshot':
    own('org.gnome.Screenshot')
    ok = call('org.gnome.Shell.Screenshot', '/org/gnome/Shell/Screenshot', 'org.gnome.Shell.Screenshot',
              'Screenshot', GLib.Variant('(bbs)', (False, False, sys.argv[2])), '(bs)')[0]
    sys.exit(0 if ok else 1)
own('org.freedesktop.impl.portal.desktop.gnome')
windows = call('org.gnome.Shell.Introspect', '/org/gnome/Shell/Introspect', 'org.gnome.Shell.Introspect',
               'GetWindows', None, '(a{ta{sv}})')[0]
for props in windows.values():
    if not props.get('is-hidden', False):
        print(props.get('title', ''), props.get('width', 0), props.get('height', 0))
EOF
chmod a+r "$scratch/shell.py"
screenshot() { "${as_user[@]}" /usr/bin/python3 "$scratch/shell.py" screenshot "$1"; }
windows() { "${as_user[@]}" /usr/bin/python3 "$scratch/shell.py" windows 2>/dev/null; }
panel_shown() { windows | grep -q '^TOLVO '; }

"${become[@]}" "$soundserver" start "$scratch/sound" >/dev/null
start_session_bus
# /run/systemd/seats makes the shell ask logind on the system bus: a private bus stands in for it.
"${as_user[@]}" dbus-daemon --session --fork --nopidfile --print-address=4 --print-pid=5 \
  4>"$scratch/sysbus.address" 5>"$scratch/sysbus.pid"
sysbus_pid="$(cat "$scratch/sysbus.pid")"
as_user+=("DBUS_SYSTEM_BUS_ADDRESS=$(cat "$scratch/sysbus.address")" XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland)

start_shell() {
  "${as_user[@]}" gsettings set org.gnome.shell enabled-extensions "$1"
  "${as_user[@]}" gnome-shell --headless --wayland --virtual-monitor 1280x800 >"$scratch/shell.log" 2>&1 &
  shell_pid=$!
  wait_for '"${as_user[@]}" gdbus call --session -d org.gnome.Shell -o /org/gnome/Shell \
    -m org.freedesktop.DBus.Properties.Get org.gnome.Shell OverviewActive >/dev/null 2>&1' 200 ||
    fail "GNOME Shell did not come up: $(tail -n 5 "$scratch/shell.log")"
  # It starts in the overview; leave it, as a user's first click would.
  "${as_user[@]}" gdbus call --session -d org.gnome.Shell -o /org/gnome/Shell \
    -m org.freedesktop.DBus.Properties.Set org.gnome.Shell OverviewActive '<false>' >/dev/null
  sleep 1 # the overview's closing animation
}
stop_shell() {
  kill -TERM "$shell_pid"
  wait "$shell_pid" 2>/dev/null || true
  shell_pid=""
}
# The right end of the 1280-pixel top bar, where the extension puts tray icons.
bar_crop="200x30+1080+0"
icon_drawn() {
  screenshot "$scratch/now.png" || return 1
  local changed
  changed="$(compare -metric AE "$scratch/before.png[$bar_crop]" "$scratch/now.png[$bar_crop]" null: 2>&1 || true)"
  [ "${changed%% *}" -gt 20 ] 2>/dev/null
}
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }

# --- Stock GNOME: no tray ---------------------------------------------------------------------------
start_shell "@as []"
as_user+=(WAYLAND_DISPLAY=wayland-0)
screenshot "$scratch/before.png" || fail "no screenshot of the desktop"
"${as_user[@]}" XDG_CONFIG_HOME="$scratch/app" "$tolvo" >"$scratch/tolvo.log" 2>&1 &
app_pid=$!
wait_for panel_shown 100 || fail "with no tray, a launch showed no window: $(windows)"
grep -q "no system tray found" "$scratch/tolvo.log" || fail "TOLVO did not note that there is no tray"
screenshot "$scratch/no-tray.png" && shots_keep "$scratch/no-tray.png" gnome-no-tray-window.png

# The extension turned on later: the icon appears, TOLVO running natively on Wayland.
started=$(date +%s%N)
"${as_user[@]}" gnome-extensions enable "$extension"
wait_for item_listed 50 || fail "the item did not register once the extension was on"
registered_ms="$(ms_since "$started")"
[ "$registered_ms" -le 2000 ] || fail "the item took $registered_ms ms to register"
wait_for icon_drawn 30 || fail "no icon in the top bar once the extension was on"
echo "icon up ${registered_ms} ms after the extension was turned on"
shots_keep "$scratch/now.png" gnome-icon-after-extension.png
find_item
# The icon closes the window; TOLVO keeps running and a second launch opens the panel again.
item_call org.kde.StatusNotifierItem.Activate 1210 16 >/dev/null
wait_for '! panel_shown' 30 || fail "activating the icon did not close the window"
sleep 0.5
kill -0 "$app_pid" 2>/dev/null || fail "closing the window ended TOLVO"
"${as_user[@]}" XDG_CONFIG_HOME="$scratch/app" "$tolvo" >>"$scratch/tolvo.log" 2>&1 ||
  fail "a second launch failed with status $?"
wait_for panel_shown 30 || fail "a second launch did not open the panel"
item_call org.kde.StatusNotifierItem.Activate 1210 16 >/dev/null
wait_for '! panel_shown' 30 || fail "activating the icon did not close the panel"
check_menu_and_quit
stop_shell

# --- The extension on from the start, TOLVO on XWayland ----------------------------------------------
start_shell "['$extension']"
wait_for 'watcher_items >/dev/null' 100 || fail "the extension's watcher did not come up"
screenshot "$scratch/before.png" || fail "no screenshot of the desktop"
wait_for 'grep -q "Using public X11 display" "$scratch/shell.log"' 100 || fail "no XWayland display"
x_display="$(sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' "$scratch/shell.log" | head -n1)"
x_auth="$(ls "$scratch"/sound/runtime/.mutter-Xwaylandauth.* | head -n1)"
as_x=("${as_user[@]}" "DISPLAY=$x_display" "XAUTHORITY=$x_auth")
"${as_x[@]}" XDG_CONFIG_HOME="$scratch/app" "$tolvo" >>"$scratch/tolvo.log" 2>&1 &
app_pid=$!
wait_for item_listed 100 || fail "TOLVO's item did not register with the extension"
find_item
wait_for icon_drawn 30 || fail "no icon in the top bar"
# Where the extension says the icon was clicked: on it, in the bar.
icon_x=1210 icon_y=16
item_call org.kde.StatusNotifierItem.Activate "$icon_x" "$icon_y" >/dev/null
wait_for '[ -n "$(popup)" ]' 50 || fail "activating the icon did not open the panel"
read -r width height x y <<<"$(popup)"
inset=$(((width - 320) / 2)) # the shadow margin around the 320-wide card
card_left=$((x + inset)) card_right=$((x + width - inset)) card_top=$((y + inset))
[ "$card_top" -ge 24 ] && [ "$card_top" -le 48 ] || fail "the panel (card top $card_top) is not under the top bar"
[ "$card_left" -le "$icon_x" ] && [ "$card_right" -ge "$icon_x" ] ||
  fail "the panel (card $card_left..$card_right) is not at the icon ($icon_x)"
[ "$card_right" -le 1280 ] || fail "the panel leaves the screen"
sleep 0.5
screenshot "$scratch/panel.png" && shots_keep "$scratch/panel.png" gnome-panel-at-icon.png
item_call org.kde.StatusNotifierItem.Activate "$icon_x" "$icon_y" >/dev/null
wait_for '[ -z "$(popup)" ]' 30 || fail "activating the icon again did not close the panel"
# A click on the icon shows its menu (GNOME activates on a double click): "Open TOLVO" there gives
# no position, and the X pointer has not seen the top bar. The panel opens in the bar's corner.
menu Event "$(entry_id "Open TOLVO")" clicked '<0>' 0 >/dev/null
wait_for '[ -n "$(popup)" ]' 50 || fail "Open TOLVO did not open the panel"
read -r width height x y <<<"$(popup)"
inset=$(((width - 320) / 2))
[ $((x + width - inset)) -ge 1270 ] && [ $((y + inset)) -ge 24 ] && [ $((y + inset)) -le 48 ] ||
  fail "Open TOLVO opened the panel at $x,$y, not in the top bar's corner"
item_call org.kde.StatusNotifierItem.Activate "$icon_x" "$icon_y" >/dev/null
wait_for '[ -z "$(popup)" ]' 30 || fail "activating the icon did not close the panel"
check_menu_and_quit
echo "ok: stock GNOME shows the window, the icon ${registered_ms} ms after the extension is on," \
  "menu, panel at the icon (card $card_left..$card_right, top $card_top), quit"
