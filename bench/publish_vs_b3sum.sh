#!/usr/bin/env bash
# The publisher and the verifier beside the standard tools, on the same tree in the same run,
# all reading from the page cache:
#   tavlo publish --link      beside  b3sum (default: multi-threaded, memory-mapped)
#   tavlo publish (copies)    beside  cp -r + sync, then b3sum: the same bytes on the disk,
#                                     hashed (tavlo makes its copies durable before it ends)
#   tavlo verify              beside  b3sum --num-threads 1 --no-mmap (verify checks one file at
#                                     a time, in plain reads), against the manifest served by
#                                     nginx on loopback
# b3sum maps files by default; where page faults are dear (virtual machines) that is slower
# than its plain reads, so the copy is hashed both ways and the faster counts.
# Each round runs every contender once, in that order; the report gives the median and the
# spread (min-max) of REPEATS rounds, the ratios (above 1: tavlo is faster) and the load
# average, since a shared machine makes single runs noisy. It also checks that tavlo and b3sum
# agree on every whole-file hash.
#
# tavlo publish computes more than b3sum does: every file's whole hash, and for files longer
# than one slice (4 MiB) every slice's hash as well, so those bytes are hashed twice.
#
# Usage: bench/publish_vs_b3sum.sh [SRC_DIR]
#   Without SRC_DIR a 1 GiB tree of random bytes is made in $TMPDIR (on the disk, not tmpfs,
#   for the copies to mean something: default /var/tmp) and removed afterwards: 4 files of
#   224 MiB and 2,000 of 64 KiB.
#   BUILD_DIR: build folder to use (default build/bench; configured as Release when it has no
#   build yet). REPEATS: rounds (default 5).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
repeats=${REPEATS:-5}

if [[ ${1:-} == --rounds ]]; then
  # Inside run-servers: the rounds, one line of seconds per contender and round.
  src=$2 out=$3 scratch=$4 tavlo=$5 launch=$6
  base=http://127.0.0.1:$TAVLO_TEST_HTTP_PORT
  # verify keeps its lock file in the folder it checks: a folder of hard links, not SRC_DIR.
  cp -al "$src" "$scratch/install"
  t() { local s e; s=$(date +%s%N); "$@" >/dev/null 2>&1 </dev/null; e=$(date +%s%N); echo $(((e - s) / 1000)); }
  for _ in $(seq "$repeats"); do
    rm -rf "$scratch/link" "$scratch/copies" "$scratch/cp"
    sync
    echo "link $(t "$tavlo" publish "$src" "$scratch/link" --product Bench --launch "$launch" --link)"
    echo "b3sum $(t sh -c "cd '$src' && find . -type f -print0 | xargs -0 b3sum")"
    rm -rf "$scratch/link"
    sync
    echo "copies $(t "$tavlo" publish "$src" "$scratch/copies" --product Bench --launch "$launch")"
    rm -rf "$scratch/copies"
    sync
    echo "cp_sync $(t sh -c "cp -r '$src' '$scratch/cp' && sync")"
    echo "cp_b3sum $(t sh -c "cd '$scratch/cp' && find . -type f -print0 | xargs -0 b3sum")"
    echo "cp_b3sum_read $(t sh -c "cd '$scratch/cp' && find . -type f -print0 | xargs -0 b3sum --no-mmap")"
    rm -rf "$scratch/cp"
    echo "verify $(t "$tavlo" verify --base "$base" "$scratch/install")"
    echo "b3sum1 $(t sh -c "cd '$src' && find . -type f -print0 | xargs -0 b3sum --num-threads 1 --no-mmap")"
  done
  exit 0
fi

command -v b3sum >/dev/null || { echo "b3sum is not installed (apt-get install b3sum)" >&2; exit 1; }
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build" -j2 tavlo >/dev/null
tavlo=$build/tools/tavlo

scratch=$(mktemp -d "${TMPDIR:-/var/tmp}/tavlo-publish-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
src=${1:-}
if [ -z "$src" ]; then
  src=$scratch/src
  python3 - "$src" <<'EOF'
import os, random, sys
root = sys.argv[1]
rng = random.Random(20240501)
layout = [("maps", 4, 224 << 20), ("scripts", 2000, 64 << 10)]
for folder, count, size in layout:
    for i in range(count):
        sub = os.path.join(root, folder, f"{i // 100:02}")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"{folder}_{i:04}.pak"), "wb") as f:
            left = size
            while left:
                n = min(left, 16 << 20)
                f.write(rng.randbytes(n))
                left -= n
EOF
fi
launch=$(cd "$src" && find . -type f | sort | sed -n '1s#^\./##p')  # sed reads to the end: no SIGPIPE under pipefail
bytes=$(find "$src" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f", s }')
files=$(find "$src" -type f | wc -l)
find "$src" -type f -print0 | xargs -0 cat >/dev/null  # into the page cache

# The manifest that verify checks against, and the hashes that must agree with b3sum's.
"$tavlo" publish "$src" "$scratch/served" --product Bench --launch "$launch" --link >/dev/null 2>&1
(cd "$src" && find . -type f -print0 | xargs -0 b3sum >"$scratch/b3sum.txt")
python3 - "$scratch/served/manifest.json.gz" "$scratch/b3sum.txt" <<'EOF'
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

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
REPEATS=$repeats "$root/tests/servers/run-servers" --content "$scratch/served" -- \
  "$0" --rounds "$src" "$scratch/served" "$scratch" "$tavlo" "$launch" >"$scratch/rounds.txt"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "tree: $src ($bytes bytes in $files files), $(nproc) cores"
echo "load average (1, 5, 15 min): $load_before before, $load_after after"
python3 - "$scratch/rounds.txt" "$bytes" "$repeats" <<'EOF'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, us = line.split()
    runs.setdefault(name, []).append(int(us) / 1e6)
size = int(sys.argv[2])
# b3sum at its best on this machine: views (its default) or plain reads, whichever was faster.
runs["cp_b3sum_best"] = [min(a, b) for a, b in zip(runs["cp_b3sum"], runs["cp_b3sum_read"])]
runs["cp_sync_b3sum"] = [a + b for a, b in zip(runs["cp_sync"], runs["cp_b3sum_best"])]
med = {k: statistics.median(v) for k, v in runs.items()}
def row(label, key):
    v = runs[key]
    print(f"  {label:<34} {med[key]:6.2f} s  ({min(v):.2f}-{max(v):.2f})  {size / 1e6 / med[key]:6.0f} MB/s")
def ratio(label, theirs, ours, goal):
    per_round = sorted(t / o for t, o in zip(runs[theirs], runs[ours]))
    print(f"  {label:<34} {med[theirs] / med[ours]:6.2f}    (rounds {per_round[0]:.2f}-{per_round[-1]:.2f}; {goal})")
print(f"median of {sys.argv[3]} rounds (spread min-max):")
row("tavlo publish --link", "link")
row("b3sum (default threads)", "b3sum")
# No goal here: publish also hashes every slice of the long files, so it hashes those bytes twice.
ratio("b3sum / tavlo publish --link", "b3sum", "link", "no goal: slices hashed too")
row("tavlo publish (copies, durable)", "copies")
row("cp -r + sync", "cp_sync")
row("b3sum of the copy", "cp_b3sum")
row("b3sum --no-mmap of the copy", "cp_b3sum_read")
row("cp -r + sync + b3sum (the faster)", "cp_sync_b3sum")
ratio("(cp -r + sync + b3sum) / tavlo", "cp_sync_b3sum", "copies", "goal >= 1")
row("tavlo verify", "verify")
row("b3sum --num-threads 1 --no-mmap", "b3sum1")
ratio("b3sum --num-threads 1 --no-mmap / tavlo", "b3sum1", "verify", "goal >= 0.9")
EOF
