#!/usr/bin/env bash
# A private, headless PipeWire + WirePlumber with a virtual sink "speakers" ("Speakers", 48 kHz
# stereo), for tests and the demo. Everything lives under one scratch directory, so several servers
# can run side by side; each start wipes that directory's state (WirePlumber remembers defaults).
#
#   soundserver.sh start DIR              start and wait until "speakers" is the default sink
#   soundserver.sh stop DIR               stop both daemons (by their recorded pids)
#   soundserver.sh env DIR                print the environment a client needs, as shell exports
#   soundserver.sh add-headset DIR        plug a virtual "Headset" sink (node.name headset)
#   soundserver.sh remove-headset DIR     unplug it
#   soundserver.sh set-default DIR NAME   make the sink with node.name NAME the configured default
#   soundserver.sh force-rate DIR RATE    force the graph rate (0 = automatic)
#   soundserver.sh force-quantum DIR N    force the graph quantum in frames (0 = automatic)
#   soundserver.sh refuse DIR COMMAND     start again, refusing clients whose command line is COMMAND
#   soundserver.sh start-daemon DIR       start pipewire alone (no session manager: no default sink yet)
#   soundserver.sh start-session-manager DIR   start WirePlumber against the running daemon
#   soundserver.sh kill-session-manager DIR    end WirePlumber at once (SIGKILL), as a crash does
set -euo pipefail

config_source="$(cd "$(dirname "${BASH_SOURCE[0]}")/../config/pipewire-headless" && pwd)"

usage() {
  sed -n '2,18s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" >&2
  exit 2
}

[ $# -ge 2 ] || usage
command="$1"
dir="$2"
shift 2
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"

# Only our own folders: nothing leaks in from a desktop session or a bus.
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR
export XDG_RUNTIME_DIR="$dir/runtime"
export XDG_CONFIG_HOME="$dir/config"
export XDG_STATE_HOME="$dir/state"
export XDG_DATA_HOME="$dir/data"

print_env() {
  printf 'export XDG_RUNTIME_DIR=%q\n' "$XDG_RUNTIME_DIR"
  printf 'export XDG_CONFIG_HOME=%q\n' "$XDG_CONFIG_HOME"
  printf 'export XDG_STATE_HOME=%q\n' "$XDG_STATE_HOME"
  printf 'export XDG_DATA_HOME=%q\n' "$XDG_DATA_HOME"
  printf 'unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR\n'
}

# Every client call is bounded: a server that stops answering must fail the caller, not hang it.
pw_tool() { timeout 5 "$@"; }

# Node id of the node whose node.name is $1, empty when there is none.
node_id() {
  pw_tool pw-dump 2>/dev/null | jq -r --arg name "$1" \
    '[.[] | select(.type == "PipeWire:Interface:Node" and .info.props["node.name"] == $name) | .id][0] // empty'
}

default_sink() {
  pw_tool pw-metadata -n default 0 default.audio.sink 2>/dev/null | sed -n "s/.*value:'\([^']*\)'.*/\1/p"
}

# Waits up to $2 tenths of a second for "$1" to succeed.
wait_for() {
  local check="$1" tries="$2"
  for ((i = 0; i < tries; i++)); do
    if eval "$check"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Whether pid $1 still runs program $2: an exited daemon is reparented and its zombie may linger
# until reaped, and a stale pid file must not make us signal an unrelated process.
running() {
  local state
  state="$(ps -o stat=,comm= -p "$1" 2>/dev/null)" || return 1
  [ "${state:0:1}" != Z ] && [ "${state##* }" = "$2" ]
}

stop_pid_file() {
  local file="$1" program="$2"
  [ -f "$file" ] || return 0
  local pid
  pid="$(cat "$file")"
  rm -f "$file"
  if running "$pid" "$program"; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 150; i++)); do
      running "$pid" "$program" || return 0
      sleep 0.02
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
}

stop_server() {
  stop_pid_file "$dir/wireplumber.pid" wireplumber
  stop_pid_file "$dir/pipewire.pid" pipewire
}

start_daemon() {
  stop_server
  rm -rf "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_DATA_HOME"
  mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/pipewire" "$XDG_STATE_HOME" "$XDG_DATA_HOME"
  chmod 0700 "$XDG_RUNTIME_DIR"
  cp "$config_source/pipewire.conf" "$XDG_CONFIG_HOME/pipewire/pipewire.conf"
  if [ -n "${refused_command:-}" ]; then
    # The access module answers such a client's connection with "permission denied".
    sed -i "s|{ name = libpipewire-module-access }|{ name = libpipewire-module-access args = { access.rejected = [ \"$refused_command\" ] } }|" \
      "$XDG_CONFIG_HOME/pipewire/pipewire.conf"
  fi
  cp -r "$config_source/wireplumber" "$XDG_CONFIG_HOME/wireplumber"

  pipewire >"$dir/pipewire.log" 2>&1 &
  echo $! >"$dir/pipewire.pid"
  if ! wait_for '[ -S "$XDG_RUNTIME_DIR/pipewire-0" ]' 50; then
    echo "soundserver: pipewire did not come up (see $dir/pipewire.log)" >&2
    stop_server
    exit 1
  fi
}

start_session_manager() {
  stop_pid_file "$dir/wireplumber.pid" wireplumber
  # Its state file would remember the defaults of an earlier run.
  rm -rf "$XDG_STATE_HOME/wireplumber"
  wireplumber >>"$dir/wireplumber.log" 2>&1 &
  echo $! >"$dir/wireplumber.pid"
  if ! wait_for '[ "$(default_sink)" = "{\"name\":\"speakers\"}" ]' 100; then
    echo "soundserver: no default sink \"speakers\" (see $dir/wireplumber.log)" >&2
    stop_server
    exit 1
  fi
}

start_server() {
  start_daemon
  start_session_manager
}

kill_session_manager() {
  local file="$dir/wireplumber.pid"
  [ -f "$file" ] || return 0
  local pid
  pid="$(cat "$file")"
  rm -f "$file"
  if running "$pid" wireplumber; then
    kill -KILL "$pid" 2>/dev/null || true
    wait_for '! running "$pid" wireplumber' 50 || true
  fi
}

case "$command" in
  start) start_server ;;
  stop) stop_server ;;
  env) print_env ;;
  add-headset)
    pw_tool pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=headset
      node.description=Headset media.class=Audio/Sink audio.channels=2 audio.position=[FL FR]
      object.linger=true }' >/dev/null
    wait_for '[ -n "$(node_id headset)" ]' 50 || { echo "soundserver: headset did not appear" >&2; exit 1; }
    ;;
  remove-headset)
    id="$(node_id headset)"
    [ -n "$id" ] || { echo "soundserver: no headset plugged" >&2; exit 1; }
    pw_tool pw-cli destroy "$id" >/dev/null
    wait_for '[ -z "$(node_id headset)" ]' 50 || { echo "soundserver: headset did not go away" >&2; exit 1; }
    ;;
  set-default)
    [ $# -eq 1 ] || usage
    name="$1"
    [[ "$name" =~ ^[A-Za-z0-9_.:-]+$ ]] || { echo "soundserver: unusable node name '$name'" >&2; exit 2; }
    pw_tool pw-metadata -n default 0 default.configured.audio.sink "{\"name\":\"$name\"}" Spa:String:JSON >/dev/null
    wait_for '[ "$(default_sink)" = "{\"name\":\"$name\"}" ]' 50 ||
      { echo "soundserver: default sink did not become $name" >&2; exit 1; }
    ;;
  force-rate)
    [ $# -eq 1 ] && [[ "$1" =~ ^[0-9]+$ ]] || usage
    pw_tool pw-metadata -n settings 0 clock.force-rate "$1" >/dev/null
    ;;
  refuse)
    [ $# -eq 1 ] || usage
    [[ "$1" =~ ^[A-Za-z0-9_./+-]+$ ]] || { echo "soundserver: unusable command '$1'" >&2; exit 2; }
    refused_command="$1"
    start_server
    ;;
  start-daemon) start_daemon ;;
  start-session-manager) start_session_manager ;;
  kill-session-manager) kill_session_manager ;;
  force-quantum)
    [ $# -eq 1 ] && [[ "$1" =~ ^[0-9]+$ ]] || usage
    pw_tool pw-metadata -n settings 0 clock.force-quantum "$1" >/dev/null
    ;;
  *) usage ;;
esac
