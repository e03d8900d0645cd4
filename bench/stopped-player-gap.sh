#!/usr/bin/env bash
# A player stopped mid-sound and another started at once, on a private sound server: played
# directly on the speakers, through the sound server's own filter-chain module, and through TOLVO.
# Each round records the speakers' monitor, plays a 1 kHz tone, ends it after 0.8 s (SIGKILL and
# SIGTERM in turn), starts a 2 kHz tone at once, and finds the longest silence (1 ms windows under
# -60 dBFS) from the second tone's first sound until the recording stops 1.2 s later.
#   bench/stopped-player-gap.sh [rounds per path, default 12] [tolvo binary, default build/src/app/tolvo]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-12}"
tolvo="$(realpath "${2:-build/src/app/tolvo}")"
chain_pid=""
source bench/tolvo-on-private-server.sh
cleanup_extra='[ -z "$chain_pid" ] || kill "$chain_pid" 2>/dev/null'
start_private_server

sox -n -r 48000 -c 2 -b 16 "$scratch/first.wav" synth 10 sine 1000 gain -12
sox -n -r 48000 -c 2 -b 16 "$scratch/second.wav" synth 10 sine 2000 gain -12

# Longest silence in ms after the silence that follows the first sound, from the left channel.
longest_silence() {
  sox "$1" -t dat - remix 1 2>/dev/null | awk '
    $1 !~ /^;/ {
      v = $2 < 0 ? -$2 : $2
      if (v > peak) peak = v
      if (++n == 48) { quiet = peak < 0.001; peak = 0; n = 0; window() }
    }
    function window() {
      if (state == 0) { if (!quiet) state = 1; return }           # before the first sound
      if (state == 1) { if (quiet) state = 2; return }            # the first player
      if (state == 2) { if (!quiet) { state = 3; run = 0 } return } # between the players
      if (quiet) { if (++run > longest) longest = run } else run = 0
    }
    END { print (state == 3 ? longest + 0 : -1) }'
}

# Rounds into `target` (a node name, empty for the session manager's choice); prints one summary line.
measure() {
  local label="$1" target="$2" gaps="" over=0 missing=0
  local args=()
  [ -z "$target" ] || args=(--target "$target")
  for ((round = 0; round < rounds; round++)); do
    local file="$scratch/$label-$round.wav" stop=KILL
    ((round % 2)) && stop=TERM
    pw-record -P '{ stream.capture.sink = true }' --target speakers --rate 48000 --channels 2 --format f32 \
      "$file" 2>/dev/null &
    local recorder=$!
    sleep 0.3
    pw-play "${args[@]}" "$scratch/first.wav" &
    local player=$!
    sleep 0.8
    kill -"$stop" "$player"
    wait "$player" 2>/dev/null || true
    pw-play "${args[@]}" "$scratch/second.wav" &
    player=$!
    sleep 1.2
    kill -INT "$recorder"
    wait "$recorder" 2>/dev/null || true
    kill -TERM "$player"
    wait "$player" 2>/dev/null || true
    local gap
    gap="$(longest_silence "$file")"
    if [ "$gap" -lt 0 ]; then
      missing=$((missing + 1))
      gaps="$gaps -"
    else
      [ "$gap" -le 20 ] || over=$((over + 1))
      gaps="$gaps $gap"
    fi
  done
  printf '%-13s %2d of %2d over 20 ms, %d without a second sound; longest silence per round (ms):%s\n' \
    "$label" "$over" "$rounds" "$missing" "$gaps"
}

echo "a player stopped mid-sound, another started at once: ${rounds} rounds a path"
measure direct speakers

cat >"$scratch/chain.conf" <<'EOF'
context.properties = { log.level = 0 }
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert
  support.* = support/libspa-support }
context.modules = [
  { name = libpipewire-module-rt flags = [ ifexists nofail ] }
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-filter-chain args = {
      node.description = "Reference EQ"
      filter.graph = { nodes = [
        { type = builtin name = eq label = bq_peaking control = { "Freq" = 1000.0 "Q" = 1.4 "Gain" = 0.0 } }
      ] }
      audio.channels = 2 audio.position = [ FL FR ]
      capture.props = { node.name = "reference-eq" media.class = Audio/Sink }
      playback.props = { node.name = "reference-eq-output" node.passive = true target.object = "speakers" }
  } }
]
EOF
pipewire -c "$scratch/chain.conf" >"$scratch/chain.log" 2>&1 &
chain_pid=$!
for ((i = 0; i < 50; i++)); do pw-cli ls Node 2>/dev/null | grep -q '"reference-eq"' && break; sleep 0.1; done
measure filter-chain reference-eq
kill "$chain_pid"
wait "$chain_pid" 2>/dev/null || true
chain_pid=""

start_tolvo on
measure TOLVO ""
