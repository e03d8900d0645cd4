#!/usr/bin/env bash
# A virtual X display with a tray host (trayer, XEmbed, along the top right), a compositor
# (xcompmgr) and a private session bus, for the window tests and the demo. Each instance lives in
# its own scratch directory and takes a free display number; several can run side by side.
#
#   virtualdesktop.sh start DIR   start everything and wait until the tray is up
#   virtualdesktop.sh stop DIR    stop everything started by start (by recorded pids)
#   virtualdesktop.sh env DIR     print the environment a client needs, as shell exports
#   virtualdesktop.sh tray-icon DIR CLASS
#                                 print the window id of the tray icon of the program whose window
#                                 class is CLASS, nothing while it has none
set -euo pipefail

usage() {
  sed -n '2,11s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" >&2
  exit 2
}

[ $# -ge 2 ] || usage
command="$1"
mkdir -p "$2"
dir="$(cd "$2" && pwd)"
shift 2

# Waits up to $2 tenths of a second for "$1" to succeed.
wait_for() {
  local check="$1" tries="$2"
  for ((i = 0; i < tries; i++)); do
    if eval "$check"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Whether pid $1 still runs program $2 (a stale pid file must not make us signal a stranger).
running() {
  local state
  state="$(ps -o stat=,comm= -p "$1" 2>/dev/null)" || return 1
  [ "${state:0:1}" != Z ] && [ "${state##* }" = "$2" ]
}

stop_one() {
  local name="$1" program="$2" file="$dir/$1.pid"
  [ -f "$file" ] || return 0
  local pid
  pid="$(cat "$file")"
  rm -f "$file"
  if running "$pid" "$program"; then
    kill -TERM "$pid" 2>/dev/null || true
    wait_for "! running $pid $program" 30 || kill -KILL "$pid" 2>/dev/null || true
  fi
}

stop_all() {
  stop_one xcompmgr xcompmgr
  stop_one trayer trayer
  stop_one dbus dbus-daemon
  stop_one xvfb Xvfb
  rm -f "$dir/env"
}

start_all() {
  stop_all
  : >"$dir/desktop.log"
  # -displayfd picks a free display number and reports it once the server accepts clients.
  exec 3>"$dir/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >>"$dir/desktop.log" 2>&1 &
  echo $! >"$dir/xvfb.pid"
  exec 3>&-
  if ! wait_for '[ -s "$dir/display" ]' 100; then
    echo "virtualdesktop: Xvfb did not start (see $dir/desktop.log)" >&2
    stop_all
    exit 1
  fi
  export DISPLAY=":$(tr -d '[:space:]' <"$dir/display")"

  # A bus of our own: nothing autolaunches one that outlives us, and no StatusNotifierItem host
  # listens on it, so the tray icon is the XEmbed one that trayer shows.
  dbus-daemon --session --fork --nopidfile --print-address=4 --print-pid=5 \
    4>"$dir/dbus.address" 5>"$dir/dbus.pid" >>"$dir/desktop.log" 2>&1
  export DBUS_SESSION_BUS_ADDRESS="$(cat "$dir/dbus.address")"

  xcompmgr -n >>"$dir/desktop.log" 2>&1 &
  echo $! >"$dir/xcompmgr.pid"
  trayer --edge top --align right --widthtype request --height 28 --heighttype pixel \
    --transparent true --alpha 0 --tint 0x2b2b30 --SetDockType true --SetPartialStrut true --expand true \
    >>"$dir/desktop.log" 2>&1 &
  echo $! >"$dir/trayer.pid"
  if ! wait_for 'xdotool search --classname trayer >/dev/null 2>&1' 100; then
    echo "virtualdesktop: the tray did not come up (see $dir/desktop.log)" >&2
    stop_all
    exit 1
  fi
  if ! running "$(cat "$dir/xcompmgr.pid")" xcompmgr; then
    echo "virtualdesktop: the compositor did not start (see $dir/desktop.log)" >&2
    stop_all
    exit 1
  fi
  {
    printf 'export DISPLAY=%q\n' "$DISPLAY"
    printf 'export DBUS_SESSION_BUS_ADDRESS=%q\n' "$DBUS_SESSION_BUS_ADDRESS"
    printf 'unset WAYLAND_DISPLAY\n'
  } >"$dir/env"
}

# An icon is a window of the program's class nested in the tray's panel window.
tray_icon() {
  local class="$1" tray
  [[ "$class" =~ ^[A-Za-z0-9_.-]+$ ]] || usage
  # shellcheck disable=SC1091
  . "$dir/env"
  tray="$(xdotool search --classname '^panel$' 2>/dev/null | head -n1)"
  [ -n "$tray" ] || return 0
  local tree
  tree="$(xwininfo -id "$tray" -tree)"
  xdotool search --classname "^$class\$" 2>/dev/null | while read -r w; do
    if grep -q "$(printf '0x%x' "$w") " <<<"$tree"; then echo "$w"; fi
  done | head -n1
}

case "$command" in
  start) [ $# -eq 0 ] || usage; start_all ;;
  stop) [ $# -eq 0 ] || usage; stop_all ;;
  env) [ $# -eq 0 ] || usage; cat "$dir/env" ;;
  tray-icon) [ $# -eq 1 ] || usage; tray_icon "$1" ;;
  *) usage ;;
esac
