#!/usr/bin/env bash
# Hash throughput of the installer's file hashing loop (hash_reader: 8 KiB buffered reader,
# 256 KiB reads, one thread) next to `b3sum --num-threads 1 --no-mmap` on the same file,
# both reading from the page cache. Prints MB/s (10^6 bytes per second), best of REPEATS.
#
# Usage: bench/hash_vs_b3sum.sh [FILE]
#   Without FILE a 1 GiB file of random bytes is made in $TMPDIR and removed afterwards.
#   BUILD_DIR: build folder to use (default build/bench; configured as Release with
#   -DTAVLO_BENCH=ON when it has no build yet). REPEATS: runs of each tool (default 3).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
repeats=${REPEATS:-3}

command -v b3sum >/dev/null || { echo "b3sum is not installed (apt-get install b3sum)" >&2; exit 1; }
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVLO_BENCH=ON >/dev/null
fi
ninja -C "$build" -j2 bench_hash_file >/dev/null

file=${1:-}
if [ -z "$file" ]; then
  file=$(mktemp "${TMPDIR:-/tmp}/tavlo-hash-bench.XXXXXX")
  trap 'rm -f "$file"' EXIT
  head -c $((1 << 30)) /dev/urandom >"$file"
fi
size=$(stat -c %s "$file")
cat "$file" >/dev/null  # into the page cache, so both tools measure hashing, not the disk

read -r ours ours_mbps < <("$build/bench/bench_hash_file" "$file" "$repeats")

best=0
theirs=
for _ in $(seq "$repeats"); do
  start=$(date +%s%N)
  theirs=$(b3sum --num-threads 1 --no-mmap --no-names "$file")
  end=$(date +%s%N)
  mbps=$(awk -v b="$size" -v ns=$((end - start)) 'BEGIN { printf "%.0f", b / 1e6 / (ns / 1e9) }')
  if [ "$mbps" -gt "$best" ]; then best=$mbps; fi
done

echo "file: $file ($size bytes)"
echo "tavlo hash_reader:                $ours_mbps MB/s"
echo "b3sum --num-threads 1 --no-mmap:  $best MB/s"
awk -v a="$ours_mbps" -v b="$best" 'BEGIN { printf "ratio tavlo / b3sum:              %.2f\n", a / b }'
if [ "$ours" != "b3:$theirs" ]; then
  echo "HASHES DIFFER: $ours vs b3:$theirs" >&2
  exit 1
fi
echo "hashes agree: $ours"
