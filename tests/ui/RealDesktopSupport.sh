# Sourced by the tests on real desktops (GNOME Shell, Plasma), after DesktopTestSupport.sh. Each
# desktop runs as one unprivileged user (uid 65534 when the test runs as root) with a private
# session bus and a private sound server, in a scratch folder of its own.
#
#   desktop_scratch NAME TOLVO_BINARY SCRIPTS_DIR
#       makes $scratch and copies TOLVO and the sound server's scripts and configuration into it,
#       so the user reaches them wherever the checkout is (a 0700 home folder); sets $tolvo,
#       $soundserver, $become, $as_user (a command prefix: the user, with the desktop's
#       environment; VAR=value words may follow it) and $user_id.
#   desktop_cleanup PIDS...      the EXIT trap: ends the given pids and whatever else of this
#                                scratch folder still runs, the sound server, then the folder
#   start_session_bus            a private session bus for the user; adds its address to $as_user
#   watcher_items                the watcher's RegisteredStatusNotifierItems, empty without one
#   find_item                    sets $service, $object and $menu_path of the one registered item
#   menu METHOD ARGS...          a com.canonical.dbusmenu call on the item's menu
#   entry LABEL, entry_id LABEL  an entry of that menu, its id
#   item_call METHOD ARGS...     an org.kde.StatusNotifierItem call on the item
#   shots_keep FILE NAME         copies a screenshot to $TOLVO_DESKTOP_SHOTS (when set) as NAME

desktop_scratch() {
  local name="$1" binary="$2" scripts="$3"
  # In /tmp, which every user can enter (TMPDIR may be a private folder).
  scratch="$(mktemp -d "/tmp/tolvo-$name.XXXXXX")"
  chmod 0755 "$scratch"
  mkdir -p "$scratch/bin" "$scratch/tree/scripts" "$scratch/tree/config" "$scratch/home" "$scratch/app"
  cp "$binary" "$scratch/bin/tolvo"
  cp "$scripts/soundserver.sh" "$scratch/tree/scripts/"
  cp -r "$scripts/../config/pipewire-headless" "$scratch/tree/config/"
  chmod -R a+rX "$scratch"
  tolvo="$scratch/bin/tolvo"
  soundserver="$scratch/tree/scripts/soundserver.sh"
  if [ "$(id -u)" -eq 0 ]; then
    user_id=65534
    chown -R "$user_id:$user_id" "$scratch"
    become=(setpriv "--reuid=$user_id" "--regid=$user_id" --clear-groups)
  else
    user_id="$(id -u)"
    become=()
  fi
  as_user=("${become[@]}" env -i "PATH=/usr/local/bin:/usr/bin:/bin" "HOME=$scratch/home"
    "XDG_RUNTIME_DIR=$scratch/sound/runtime" "XDG_CONFIG_HOME=$scratch/home/.config" NO_AT_BRIDGE=1)
  # A sanitizer build keeps its options through the cleared environment. The graphics drivers a
  # native Wayland client loads have no frame pointers: only the slow unwinder reaches the system
  # library a leak of theirs comes from, by which it is suppressed.
  [ -z "${ASAN_OPTIONS:-}" ] || ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0"
  local option
  for option in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
    [ -z "${!option:-}" ] || as_user+=("$option=${!option}")
  done
}

desktop_cleanup() {
  local pid
  for pid in "$@"; do [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$@"; do
    [ -n "$pid" ] || continue
    for ((i = 0; i < 30; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  # What the desktop started on its own (bus-activated services, helpers left behind), by pid,
  # known by the scratch folder in its environment.
  local environ
  for environ in /proc/[0-9]*/environ; do
    pid="$(basename "$(dirname "$environ")")"
    [ "$pid" != "$$" ] && grep -qsF "$scratch" "$environ" && kill -TERM "$pid" 2>/dev/null || true
  done
  "${become[@]}" "$soundserver" stop "$scratch/sound" >/dev/null 2>&1 || true
}

start_session_bus() {
  "${as_user[@]}" dbus-daemon --session --fork --nopidfile --print-address=4 --print-pid=5 \
    4>"$scratch/bus.address" 5>"$scratch/bus.pid"
  bus_pid="$(cat "$scratch/bus.pid")"
  as_user+=("DBUS_SESSION_BUS_ADDRESS=$(cat "$scratch/bus.address")")
}

watcher_items() {
  "${as_user[@]}" gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
    -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems 2>/dev/null
}

# Items are listed as "service", "service/path" or "service@path" by the various watchers.
item_listed() { [ -n "$(watcher_items | grep -o "':[^']*'")" ]; }

find_item() {
  local item
  item="$(watcher_items | grep -o "':[^']*'" | head -n1 | tr -d "'")"
  service="${item%%[@/]*}"
  object="/StatusNotifierItem"
  menu_path="$(item_call org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu |
    grep -o "'/[^']*'" | tr -d "'")"
  [ -n "$menu_path" ] || fail "the item has no menu"
}

item_call() { "${as_user[@]}" gdbus call --session -d "$service" -o "$object" -m "$1" -- "${@:2}"; }
menu() { "${as_user[@]}" gdbus call --session -d "$service" -o "$menu_path" -m "com.canonical.dbusmenu.$1" -- "${@:2}"; }
entry() { menu GetLayout 0 -1 '@as []' | grep -o "([0-9]*, {[^}]*'label': <'$1'>[^}]*}"; }
entry_id() { entry "$1" | grep -o '^([0-9]*' | tr -d '('; }

# The panel's visible X window as "width height x y" (needs as_x, the desktop user on its X
# display); override-redirect popups are in the X tree, not in the desktop's window list.
popup() { "${as_x[@]}" xwininfo -root -tree 2>/dev/null |
  sed -n 's/^ *\(0x[0-9a-f]*\) "TOLVO": ([^)]*)  \([0-9]*\)x\([0-9]*\)+\(-*[0-9]*\)+\(-*[0-9]*\).*/\1 \2 \3 \4 \5/p' |
  while read -r id w h x y; do
    [ "$w" -gt 200 ] && "${as_x[@]}" xwininfo -id "$id" | grep -q IsViewable && echo "$w $h $x $y"
  done | head -n1; }

shots_keep() {
  [ -n "${TOLVO_DESKTOP_SHOTS:-}" ] || return 0
  mkdir -p "$TOLVO_DESKTOP_SHOTS" && cp "$1" "$TOLVO_DESKTOP_SHOTS/$2"
}

# The menu has every entry; "Quit TOLVO" then ends TOLVO ($app_pid) with status 0.
check_menu_and_quit() {
  local label
  for label in "Open TOLVO" "Equalizer On" AirPods Vocal Electro Rock "Launch at Login" "Quit TOLVO"; do
    [ -n "$(entry "$label")" ] || fail "the menu has no \"$label\""
  done
  menu Event "$(entry_id "Quit TOLVO")" clicked '<0>' 0 >/dev/null
  wait_for '! kill -0 "$app_pid" 2>/dev/null' 100 || fail "Quit TOLVO did not end TOLVO"
  wait "$app_pid" || fail "TOLVO exited with status $?"
  app_pid=""
}
