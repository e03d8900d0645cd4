#!/usr/bin/env bash
# Late callbacks and xruns of the single-device path at a small quantum, with continuous capture
# on (the recorder's minute events included), on a private sound server: a 1 kHz tone plays for the
# whole window while TOLVO equalizes it. TOLVO's side comes from its statistics lines (late
# callbacks, the longest work, the seconds whose longest callback took over 1 ms); the server's side
# is the ERR column of pw-top (the driver's xrun count and each node's errors), read at the start
# and at the end of the window.
#   bench/realtime-xruns.sh [seconds, default 600] [quantum, default 64] [tolvo binary, default build/src/app/tolvo]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
quantum="${2:-64}"
tolvo="$(realpath "${3:-build/src/app/tolvo}")"
play_pid=""
tmux_socket="tolvo-xruns-$$"
source bench/tolvo-on-private-server.sh
cleanup_extra='tmux -L "$tmux_socket" kill-server 2>/dev/null; [ -z "$play_pid" ] || kill "$play_pid" 2>/dev/null'
start_private_server
scripts/soundserver.sh force-quantum "$scratch/sound" "$quantum"
start_tolvo on

sox -n -r 48000 -c 2 -b 16 "$scratch/tone.wav" synth "$((seconds + 10))" sine 1000 vol 0.3
pw-play "$scratch/tone.wav" &
play_pid=$!
sleep 3 # the stream joins the tap and the first statistics lines settle

# pw-top only draws on a terminal: a detached tmux pane is one.
tmux -L "$tmux_socket" new-session -d -x 200 -y 50 pw-top
errors() { sleep 2; tmux -L "$tmux_socket" capture-pane -p | awk '$1 ~ /^[RSIC]$/ && $2 ~ /^[0-9]+$/ { print $NF, $9 }'; }
errors >"$scratch/errors.before"
lines_before="$(wc -l <"$scratch/tolvo.log")"
sleep "$seconds"
errors >"$scratch/errors.after"
lines_after="$(wc -l <"$scratch/tolvo.log")"

echo "${seconds} s of a 1 kHz tone at quantum ${quantum} ($(awk "BEGIN { printf \"%.2f\", $quantum / 48 }") ms), continuous capture on"
sed -n "$((lines_before + 1)),${lines_after}p" "$scratch/tolvo.log" | grep "frames .*late" |
  sed -E 's/.*late ([0-9]+)\/([0-9]+) · maxGap ([0-9.]+)ms · work ([0-9.]+)ms.*/\1 \2 \3 \4/' |
  awk '{ late += $1; calls += $2; if ($3 > gap) gap = $3; if ($4 > work) work = $4; if ($4 > 1.0) { over++; at = at " " NR } n++ }
       END { printf "TOLVO: %d statistics seconds, late callbacks %d of %d, longest gap %.1f ms, longest work %.2f ms\n", n, late, calls, gap, work
             printf "TOLVO: seconds with a callback over 1 ms: %d%s\n", over, (over ? " (at" at " s)" : "") }'
echo "server: errors (ERR of pw-top) per node over the window"
join -a 2 -e 0 -o 0,1.2,2.2 <(sort "$scratch/errors.before") <(sort "$scratch/errors.after") |
  awk '{ printf "  %-28s %6d\n", $1, $3 - $2 }'
