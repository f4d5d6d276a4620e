#!/usr/bin/env bash
# A slice-level update at full scale: publish a 1 GiB pack file (4 MiB slices), install it
# from nginx, publish a build that changes three slices and adds one, and install that over
# the first from the fault server, which counts what was asked for. Prints the time of each
# step, the requests of the update (the manifest and four ranges are expected), then the
# pass's ways of reading the changed file (bench_slice_scan, warm and cold).
#
# Usage: bench/slice_update.sh
#   BUILD_DIR: build folder (default build/bench; configured as Release with -DTAVLO_BENCH=ON
#   when it has no build yet). WORK: scratch folder (default a new one in $TMPDIR, removed).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVLO_BENCH=ON >/dev/null
fi
ninja -C "$build" -j2 tavlo bench_slice_scan >/dev/null

work=${WORK:-}
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/tavlo-slice-bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/content"

# Runs inside run-servers, which exports the ports and serves $work/content.
inner() {
  set -euo pipefail
  local tavlo=$BUILD/tools/tavlo src=$WORK/src out=$TAVLO_TEST_CONTENT_DIR/pub install=$WORK/install
  local mib=$((1 << 20))
  mkdir -p "$src/bin" "$src/data"
  head -c 100000 /dev/urandom >"$src/bin/game.exe"
  head -c $((1024 * mib)) /dev/urandom >"$src/data/pack.pak"
  step() { local t0=$(date +%s.%N); "$@" >"$WORK/log" 2>&1 || { cat "$WORK/log"; exit 1; }; \
           printf '%-44s %6.2f s\n' "$LABEL" "$(echo "$(date +%s.%N) - $t0" | bc)"; }
  LABEL="publish build 1 (1 GiB, 4 MiB slices)" step "$tavlo" publish "$src" "$out" --product Bench \
    --launch bin/game.exe --generated-at build-1
  LABEL="install build 1 from nginx" step "$tavlo" install --base "http://127.0.0.1:$TAVLO_TEST_HTTP_PORT/pub" \
    "$install"
  # Three slices change, one slice is added.
  for s in 40 128 255; do
    printf 'changed' | dd of="$src/data/pack.pak" bs=1 seek=$((s * 4 * mib + 1000)) conv=notrunc status=none
  done
  head -c $((4 * mib)) /dev/urandom >>"$src/data/pack.pak"
  LABEL="publish build 2 (slice length kept)" step "$tavlo" publish "$src" "$out" --product Bench \
    --launch bin/game.exe --generated-at build-2
  LABEL="install build 2 over build 1 (fault server)" step "$tavlo" install \
    --base "http://127.0.0.1:$TAVLO_TEST_FAULT_PORT/ok/pub" "$install"
  echo "requests of the update:"
  curl -s "http://127.0.0.1:$TAVLO_TEST_FAULT_PORT/__requests" | grep -E '^GET|^Range' | sed 's/^/  /'
  LABEL="verify build 2" step "$tavlo" verify --base "http://127.0.0.1:$TAVLO_TEST_HTTP_PORT/pub" "$install"
  cmp "$src/data/pack.pak" "$install/data/pack.pak"
  "$BUILD/bench/bench_slice_scan" "$install/data/pack.pak" $((4 * mib)) 3
}
export -f inner
BUILD=$build WORK=$work "$root/tests/servers/run-servers" --content "$work/content" -- bash -c inner
