# Sourced by the benchmark scripts: a private sound server and TOLVO on it, offscreen, in a scratch
# folder that goes when the script exits. Set `tolvo` (the binary) first; then call
# `start_private_server` and `start_tolvo [on|off|buffered]` (buffered: on, with "bufferedMode"); afterwards `$scratch`, `$app_pid` and TOLVO's log
# `$scratch/tolvo.log` are there. `cleanup_extra` may name one more command for the exit.
scratch="$(mktemp -d /tmp/tolvo-bench.XXXXXX)"
app_pid=""
cleanup_extra=":"
cleanup() {
  eval "$cleanup_extra" || true
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then kill -TERM "$app_pid"; wait "$app_pid" || true; fi
  scripts/soundserver.sh stop "$scratch/sound" >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

start_private_server() {
  scripts/soundserver.sh start "$scratch/sound" >/dev/null
  eval "$(scripts/soundserver.sh env "$scratch/sound")"
}

# Switched on (the default) it waits for the first statistics line.
start_tolvo() {
  local autostart=1
  [ "${1:-on}" = off ] && autostart=0
  mkdir -p "$scratch/config/tolvo" "$scratch/tmp"
  [ "${1:-on}" = buffered ] && echo '{ "bufferedMode": true }' >"$scratch/config/tolvo/settings.json"
  XDG_CONFIG_HOME="$scratch/config" TMPDIR="$scratch/tmp" TOLVO_AUTOSTART=$autostart QT_QPA_PLATFORM=offscreen \
    "$tolvo" >"$scratch/tolvo.log" 2>&1 &
  app_pid=$!
  [ "${1:-on}" = off ] && return 0
  for ((i = 0; i < 100; i++)); do grep -q "frames " "$scratch/tolvo.log" && return 0; sleep 0.1; done
  echo "$(basename "$0"): TOLVO did not switch on" >&2
  tail "$scratch/tolvo.log" >&2
  exit 1
}
