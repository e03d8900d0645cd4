# Sourced by the desktop system tests. They set $scratch before calling these.

# Ends the test with a message and the tail of TOLVO's log.
fail() {
  echo "FAIL: $*" >&2
  [ -f "$scratch/tolvo.log" ] && tail -n 30 "$scratch/tolvo.log" >&2
  exit 1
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

# Starts a private sound server and virtual desktop in $scratch and takes their environment;
# the caller's cleanup stops both.
start_sound_and_desktop() {
  "$scripts/soundserver.sh" start "$scratch/sound"
  eval "$("$scripts/soundserver.sh" env "$scratch/sound")"
  "$scripts/virtualdesktop.sh" start "$scratch/desktop"
  eval "$("$scripts/virtualdesktop.sh" env "$scratch/desktop")"
}
