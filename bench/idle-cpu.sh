#!/usr/bin/env bash
# CPU of TOLVO with its panel closed and nothing playing, beside the sound server's own daemons in
# the same window: clock ticks (utime + stime of /proc/PID/stat) and the wake-ups and CPU time of
# every thread of TOLVO, on a private sound server. Switched on, with "off" switched off, with
# "buffered" switched on in the buffered architecture.
#   bench/idle-cpu.sh [seconds, default 60] [on|off|buffered, default on] [tolvo binary, default build/src/app/tolvo]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
mode="${2:-on}"
tolvo="$(realpath "${3:-build/src/app/tolvo}")"
source bench/tolvo-on-private-server.sh
start_private_server
start_tolvo "$mode"
sleep 3 # let the start settle and the graph suspend

pw_pid="$(cat "$scratch/sound/pipewire.pid")"
wp_pid="$(cat "$scratch/sound/wireplumber.pid")"
hz="$(getconf CLK_TCK)"

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# "thread-name switches run-nanoseconds" per thread, summed over threads of the same name.
wakes() {
  for task in /proc/"$1"/task/*; do
    awk -v name="$(tr ' ' _ <"$task/comm")" -v ns="$(cut -d' ' -f1 "$task/schedstat")" \
      '/ctxt_switches/ { n += $2 } END { print name, n, ns }' "$task/status"
  done | awk '{ n[$1] += $2; t[$1] += $3 } END { for (k in n) print k, n[k], t[k] }' | sort
}

declare -A before
for name in tolvo:$app_pid pipewire:$pw_pid wireplumber:$wp_pid; do before[$name]="$(ticks "${name#*:}")"; done
wakes "$app_pid" >"$scratch/wakes.before"
sleep "$seconds"
wakes "$app_pid" >"$scratch/wakes.after"

echo "idle for ${seconds} s, switched ${mode}, panel closed, nothing playing (${hz} ticks a second)"
printf '%-12s %6s %8s\n' process ticks "% core"
for name in tolvo:$app_pid pipewire:$pw_pid wireplumber:$wp_pid; do
  used=$(($(ticks "${name#*:}") - before[$name]))
  printf '%-12s %6d %8.3f\n' "${name%%:*}" "$used" "$(echo "100 * $used / ($hz * $seconds)" | bc -l)"
done
echo "TOLVO's threads that ran in the window: wake-ups (context switches) and CPU time"
join -a 2 -e 0 -o 0,1.2,1.3,2.2,2.3 "$scratch/wakes.before" "$scratch/wakes.after" |
  awk '{ if ($4 - $2 > 0) printf "  %-16s %6d %9.3f ms\n", $1, $4 - $2, ($5 - $3) / 1e6 }'
