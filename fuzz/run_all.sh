#!/usr/bin/env bash
# Builds every fuzz target with clang's libFuzzer and runs it.
#
#   fuzz/run_all.sh ci             a short, fixed number of runs per target
#   fuzz/run_all.sh long SECONDS   each target for SECONDS (default 600)
#
# Targets run with a low memory limit, so an allocation sized from a stored
# count fails the run. Crashers are written to build/fuzz/artifacts/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
MODE="${1:-ci}"
SECONDS_PER_TARGET="${2:-600}"
BUILD=build/fuzz

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQS_BUILD_FUZZ=ON -DQS_BUILD_TESTS=OFF -DQS_WERROR=ON >/dev/null
cmake --build "$BUILD" -j "${JOBS:-$(nproc)}"

mkdir -p "$BUILD/artifacts"
status=0
for target in "$BUILD"/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name="$(basename "$target")"
  seeds="fuzz/corpus/$name"
  work="$BUILD/corpus/$name"
  mkdir -p "$work" "$seeds"
  if [ "$MODE" = long ]; then
    args=(-max_total_time="$SECONDS_PER_TARGET")
  else
    args=(-runs=20000)
  fi
  echo "== fuzz $name (${args[*]})"
  if ! "$target" "${args[@]}" -rss_limit_mb=512 -malloc_limit_mb=256 -max_len=65536 \
      -artifact_prefix="$BUILD/artifacts/$name-" -print_final_stats=1 \
      "$work" "$seeds" > "$BUILD/$name.log" 2>&1; then
    echo "!! $name found a failure; see $BUILD/$name.log"
    tail -40 "$BUILD/$name.log"
    status=1
  else
    grep -E 'stat::number_of_executed_units|Done' "$BUILD/$name.log" | tail -2 || true
  fi
done
exit $status
