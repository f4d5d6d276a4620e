#!/usr/bin/env bash
# Hashing throughput of `tavlo publish` on a game-like tree beside b3sum in its default
# (multi-threaded, memory-mapped) mode on the same files, both reading from the page cache.
# Prints MB/s (10^6 bytes per second), best of REPEATS, and checks that both tools agree on
# every whole-file hash.
#
# tavlo publish runs with --link, so the objects cost a hard link each and the time is the
# walk, the hashing and the manifest. It computes more than b3sum does: every file's whole
# hash, and for files longer than one slice (4 MiB) every slice's hash as well, so those
# bytes are hashed twice.
#
# Usage: bench/publish_vs_b3sum.sh [SRC_DIR]
#   Without SRC_DIR a 2 GiB tree of random bytes is made in $TMPDIR and removed afterwards:
#   4 files of 256 MiB, 96 of 8 MiB, 1024 of 256 KiB.
#   BUILD_DIR: build folder to use (default build/bench; configured as Release when it has no
#   build yet). REPEATS: runs of each tool (default 3).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
repeats=${REPEATS:-3}

command -v b3sum >/dev/null || { echo "b3sum is not installed (apt-get install b3sum)" >&2; exit 1; }
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build" -j2 tavlo >/dev/null
tavlo=$build/tools/tavlo

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavlo-publish-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
src=${1:-}
if [ -z "$src" ]; then
  src=$scratch/src
  python3 - "$src" <<'EOF'
import os, random, sys
root = sys.argv[1]
rng = random.Random(20240501)
layout = [("maps", 4, 256 << 20), ("textures", 96, 8 << 20), ("scripts", 1024, 256 << 10)]
for folder, count, size in layout:
    os.makedirs(os.path.join(root, folder), exist_ok=True)
    for i in range(count):
        with open(os.path.join(root, folder, f"{folder}_{i:04}.pak"), "wb") as f:
            left = size
            while left:
                n = min(left, 16 << 20)
                f.write(rng.randbytes(n))
                left -= n
os.makedirs(os.path.join(root, "bin"), exist_ok=True)
with open(os.path.join(root, "bin", "Corvane.exe"), "wb") as f:
    f.write(b"MZ")
EOF
fi
launch=$(cd "$src" && find . -type f | sort | head -n 1 | sed 's#^\./##')
bytes=$(find "$src" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f", s }')
files=$(find "$src" -type f | wc -l)
find "$src" -type f -print0 | xargs -0 cat >/dev/null  # into the page cache

mbps() { awk -v b="$1" -v ns="$2" 'BEGIN { printf "%.0f", b / 1e6 / (ns / 1e9) }'; }

best_tavlo=0 best_tavlo_ns=0 hashing_line=
for _ in $(seq "$repeats"); do
  rm -rf "$scratch/out"
  start=$(date +%s%N)
  summary=$("$tavlo" publish "$src" "$scratch/out" --product Bench --launch "$launch" --link 2>/dev/null)
  end=$(date +%s%N)
  m=$(mbps "$bytes" $((end - start)))
  if [ "$m" -gt "$best_tavlo" ]; then
    best_tavlo=$m best_tavlo_ns=$((end - start))
    hashing_line=$(grep '^hashing:' <<<"$summary")
  fi
done

best_b3=0 best_b3_ns=0
for _ in $(seq "$repeats"); do
  start=$(date +%s%N)
  (cd "$src" && find . -type f -print0 | xargs -0 b3sum >"$scratch/b3sum.txt")
  end=$(date +%s%N)
  m=$(mbps "$bytes" $((end - start)))
  if [ "$m" -gt "$best_b3" ]; then best_b3=$m best_b3_ns=$((end - start)); fi
done

# Every whole-file hash of the manifest must be b3sum's.
python3 - "$scratch/out/manifest.json.gz" "$scratch/b3sum.txt" <<'EOF'
import gzip, json, sys
manifest = json.loads(gzip.open(sys.argv[1]).read())
theirs = {}
for line in open(sys.argv[2], encoding="utf-8"):
    digest, name = line.rstrip("\n").split("  ", 1)
    theirs[name[2:] if name.startswith("./") else name] = "b3:" + digest
ours = {f["path"]: f["hash"] for f in manifest["files"]}
if ours != theirs:
    bad = sorted(p for p in set(ours) | set(theirs) if ours.get(p) != theirs.get(p))
    sys.exit(f"HASHES DIFFER for {len(bad)} files, e.g. {bad[:3]}")
chunked = sum(1 for f in manifest["files"] if f.get("chunks"))
print(f"hashes agree: {len(ours)} files ({chunked} with chunk hashes)")
EOF

echo "tree: $src ($bytes bytes in $files files), $(nproc) cores"
printf 'tavlo publish --link:     %6.2f s  %5s MB/s   (its own %s)\n' \
  "$(awk -v ns="$best_tavlo_ns" 'BEGIN { print ns / 1e9 }')" "$best_tavlo" "$hashing_line"
printf 'b3sum (default threads):  %6.2f s  %5s MB/s\n' \
  "$(awk -v ns="$best_b3_ns" 'BEGIN { print ns / 1e9 }')" "$best_b3"
awk -v a="$best_tavlo" -v b="$best_b3" 'BEGIN { printf "ratio tavlo / b3sum:      %.2f\n", a / b }'
