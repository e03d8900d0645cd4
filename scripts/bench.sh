#!/usr/bin/env bash
# Runs every benchmark binary; each reports its figures beside a reference measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
for bench in build/bench/tolvo_*_bench; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench" --benchmark_counters_tabular=true
done
