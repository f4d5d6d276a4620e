#!/usr/bin/env python3
"""Crash-and-fault torture test of `tavlo install`.

  torture.py --tavlo PATH --state-check PATH [--rounds N] [--seed S] [--small] [--work DIR]

One run: generate a content set from the seed, publish it with the real `tavlo publish`
(small slices, so files have many), strip the chunk hashes of some multi-slice files, serve
it through the chaos server (chaos_server.py), then play rounds. Each round runs the real
`tavlo install` with 1..16 workers against a random fault mix and SIGKILLs it at a random
moment (or lets it end); in some rounds a filler file eats the free space of the small
tmpfs that holds the install folder. After every round:

  - the state file, if present, must load with the program's own load_state as a state of
    this manifest (torture_state_check), never as damaged;
  - its records must fit the manifest, and everything the next run would trust without
    fetching (a verified record whose time matches the file; a done slice of a file with
    chunk hashes, which is only read back) must hold the published bytes, unless the test
    itself damaged that file since it was last verified;
  - nothing may appear outside the install folder, and nothing inside it but manifest
    files and the state file (state temporaries left by a kill are counted apart).

At the end the chaos is off: install must exit 0, `tavlo verify` must exit 0, every file must
equal its source byte for byte and the folder must hold nothing else but the state file.

With --update-rounds N, that end is release 1, and release 2 follows: a few slices changed
inside big files, one file grown and one cut (the slice-level update path). N more kill
rounds update the folder (often put back to the complete release 1 first), half of them with
two or three bases: the chaos server and mirrors that are faulty in one way each (damaged
copies of some objects, 503 for everything, or still on release 1, never listed first). Then
a clean run over every base must end Finished with every byte of release 2, and verify agree.

With --pair, the run is instead the kill loop over the update between two releases (a
generated real-like pair, or two folders of real releases): see release_pair.py.

Each round prints its seed, workers, kill time, disk filling and the faults served; replay
a run with the same --seed (and --small/--rounds). Exit status 0 when everything held.
"""

import argparse
import gzip
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)
import chaos_server  # noqa: E402

CHUNK = 256 * 1024
STATE_FILE = "tavlo-state.json"
LOCK_FILE = "tavlo.lock"  # the one-writer lock, kept in the folder between runs
RELEASE_FILES = "tavlo-release.files.json"  # the paths releases put in the folder
STAGING_SUFFIX = ".tavlo-part"  # install-once files are fetched under this name
GENERATED_AT = "torture-{seed}"
GENERATED_AT_2 = "torture-{seed}-release-2"
ROUND_LIMIT = 240.0  # seconds; a run still going then counts as hung
FINAL_LIMIT = 600.0


class Failures:
    def __init__(self):
        self.items = []

    def add(self, where, text):
        self.items.append((where, text))
        print("  FAIL [%s] %s" % (where, text), flush=True)


# --- content -------------------------------------------------------------------------------

def generate(src, rng, small):
    """Writes the game tree; returns {path: bytes-size}. Sizes aim at 20-60 MB (8-12 small)."""
    total_target = rng.randint(8, 12) * 2**20 if small else rng.randint(20, 60) * 2**20
    files = {}

    def put(rel, size):
        p = os.path.join(src, *rel.split("/"))
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(rng.randbytes(size))
        files[rel] = size

    put("bin/Corvane.exe", rng.randint(3, 6) * CHUNK + rng.randint(1, CHUNK - 1))
    put("config/settings.ini", rng.randint(200, 3000))          # install-once, one slice
    put("config/keys.ini", 2 * CHUNK + rng.randint(1, 5000))     # install-once, several slices
    for i in range(rng.randint(3, 5)):
        put("logs/empty%d.txt" % i, 0)
    put("data/exact-one.bin", CHUNK)
    put("data/exact-three.bin", 3 * CHUNK)
    put("data/one-byte.bin", 1)
    put("dữ liệu/bản đồ 1.bin", rng.randint(1, 4) * CHUNK + 17)
    for i in range(rng.randint(10, 16)):
        put("data/small/s%02d.bin" % i, rng.randint(1, CHUNK))
    count = len(files)
    i = 0
    while sum(files.values()) < total_target and count + i < 75:
        left = total_target - sum(files.values())
        size = min(left, rng.randint(CHUNK + 1, (12 if small else 24) * CHUNK))
        put("data/big/b%02d.pak" % i, max(size, CHUNK + 1))
        i += 1
    return files


def publish(tavlo, src, out, seed, generated_at=GENERATED_AT):
    subprocess.run([tavlo, "publish", src, out, "--product", "Corvane", "--launch", "bin/Corvane.exe",
                    "--chunk-size", str(CHUNK), "--install-once", "config/*.ini",
                    "--generated-at", generated_at.format(seed=seed)],
                   check=True, stdout=subprocess.DEVNULL)


def next_release(src, src2, rng):
    """Copies src to src2 and changes it as a patch would: one to three slices of a few big
    files rewritten in place, one big file grown by part of a slice, one cut short. Returns
    what changed."""
    shutil.copytree(src, src2)
    big = sorted(os.path.relpath(os.path.join(d, n), src2).replace(os.sep, "/")
                 for d, _, names in os.walk(os.path.join(src2, "data", "big")) for n in names)
    changed = []
    for rel in rng.sample(big, min(len(big), rng.randint(2, 4))):
        p = os.path.join(src2, *rel.split("/"))
        size = os.path.getsize(p)
        with open(p, "r+b") as f:
            for i in rng.sample(range(-(-size // CHUNK)), min(-(-size // CHUNK), rng.randint(1, 3))):
                at = i * CHUNK + rng.randrange(min(CHUNK, size - i * CHUNK))
                f.seek(at)
                f.write(rng.randbytes(min(rng.randint(1, 5000), size - at)))
        changed.append("slices of " + rel)
    grown, cut = rng.sample(big, 2) if len(big) >= 2 else (big[0], None)
    with open(os.path.join(src2, *grown.split("/")), "ab") as f:
        f.write(rng.randbytes(rng.randint(1, CHUNK + CHUNK // 2)))
    changed.append("grew " + grown)
    if cut:
        p = os.path.join(src2, *cut.split("/"))
        os.truncate(p, max(CHUNK + 1, os.path.getsize(p) - rng.randint(1, CHUNK)))
        changed.append("cut " + cut)
    return changed


def damage_objects(out, rng, count=3):
    """Flips a byte in count objects of a published folder (a mirror's damaged copies)."""
    objects = sorted(os.path.join(d, n) for d, _, names in os.walk(os.path.join(out, "static")) for n in names
                     if os.path.getsize(os.path.join(d, n)) > 0)
    for p in rng.sample(objects, min(count, len(objects))):
        with open(p, "r+b") as f:
            at = rng.randrange(os.path.getsize(p))
            f.seek(at)
            b = f.read(1)
            f.seek(at)
            f.write(bytes([b[0] ^ 0xFF]))


def strip_some_chunks(out, rng):
    """Drops the chunk hashes of about a third of the multi-slice files (and of the game's
    program), so that those are checked only as a whole. Returns the manifest document."""
    path = os.path.join(out, "manifest.json.gz")
    with gzip.open(path, "rb") as f:
        doc = json.loads(f.read().decode("utf-8"))
    chunked = [e for e in doc["files"] if e.get("chunks")]
    for e in chunked:
        if e["path"] in ("bin/Corvane.exe", "config/keys.ini") or rng.random() < 0.33:
            del e["chunks"]
    with gzip.open(path, "wb") as f:
        f.write(json.dumps(doc, ensure_ascii=False).encode("utf-8"))
    return doc


def file_bytes(path, start=0, length=None):
    with open(path, "rb") as f:
        f.seek(start)
        return f.read() if length is None else f.read(length)


def snapshot(root):
    """(relative path, size, mtime_ns) of everything below root."""
    out = set()
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            out.add((os.path.relpath(p, root), st.st_size if not os.path.isdir(p) else 0,
                     st.st_mtime_ns if not os.path.isdir(p) else 0))
    return out


# --- disk ----------------------------------------------------------------------------------

def mount_tmpfs(where, size):
    os.makedirs(where, exist_ok=True)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % size, "tmpfs", where],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        return r.stderr.strip() or "mount failed"
    return None


def unmount(where):
    for _ in range(20):
        if subprocess.run(["umount", where], stderr=subprocess.DEVNULL).returncode == 0:
            return True
        time.sleep(0.25)
    subprocess.run(["umount", "-l", where], stderr=subprocess.DEVNULL)
    return False


def fill_disk(path):
    """Writes path until the file system is full; returns the bytes written."""
    written = 0
    block = b"\0" * (1 << 20)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        while block:
            try:
                written += os.write(fd, block)
            except OSError:
                block = block[:len(block) // 2]
    finally:
        os.close(fd)
    return written


def perturb(game, manifest, rr, tampered, wipe=0.3):
    """Gives the round something to do once an earlier one finished: wipes the folder,
    drops the state file (the next run then adopts what is there through the verification
    pass), or deletes, cuts or damages a few files as a user or a failing disk would. A
    damaged file gets a later modification time, as any real change would. Files damaged
    while their record is not verified are added to tampered: their done slices hold wrong
    bytes until a run checks them again. Returns what was done."""
    if not os.path.isdir(game):
        return "fresh"
    roll = rr.random()
    if roll < wipe:
        shutil.rmtree(game)
        tampered.clear()
        return "wiped"
    if roll < wipe + 0.15:
        return "resumed"
    done = []
    if roll < wipe + 0.3:
        try:
            os.remove(os.path.join(game, STATE_FILE))
            done.append("state dropped")
        except FileNotFoundError:
            pass
    present = [e for e in manifest["files"]
               if os.path.isfile(os.path.join(game, *e["path"].split("/"))) and e["size"] > 0]
    try:
        with open(os.path.join(game, STATE_FILE), "rb") as f:
            records = json.loads(f.read())["files"]
    except (OSError, ValueError, KeyError):
        records = {}
    for e in rr.sample(present, min(len(present), rr.randint(1, 6))):
        local = os.path.join(game, *e["path"].split("/"))
        how = rr.choice(("deleted", "cut", "damaged"))
        # An install-once copy that is present is kept whatever it holds.
        if e.get("policy") == "install_once":
            how = "deleted"
        if how == "damaged" and not records.get(e["path"], {"verified": True})["verified"]:
            tampered.add(e["path"])
        if how == "deleted":
            os.remove(local)
        elif how == "cut":
            os.truncate(local, rr.randrange(e["size"]))
        else:
            st = os.stat(local)
            if st.st_size == 0:
                continue
            with open(local, "r+b") as f:
                for _ in range(rr.randint(1, 3)):
                    f.seek(rr.randrange(st.st_size))
                    b = f.read(1)
                    f.seek(-1, 1)
                    f.write(bytes([b[0] ^ 0x5A]))
            os.utime(local, ns=(st.st_atime_ns, st.st_mtime_ns + 2_000_000_000))
        done.append("%s %s" % (how, e["path"]))
    return ", ".join(done) or "resumed"


# --- one run of tavlo ----------------------------------------------------------------------

def run_tavlo(cmd, log_path, env, cwd, kill_at=None, fill_at=None, filler=None, limit=ROUND_LIMIT, watch=None):
    """Runs cmd; SIGKILLs it at kill_at seconds; fills the disk at fill_at seconds. watch, when
    given, is asked every few milliseconds until it returns a delay in seconds: the kill then
    comes that much later. Returns (rc, elapsed, killed, filled bytes or None, hung)."""
    filled = [None]
    with open(log_path, "ab") as log:
        log.write(("$ %s\n" % " ".join(cmd)).encode())
        log.flush()
        t0 = time.monotonic()
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env, cwd=cwd)
        filler_thread = None
        if fill_at is not None:
            def fill():
                time.sleep(fill_at)
                if proc.poll() is None:
                    filled[0] = fill_disk(filler)
            filler_thread = threading.Thread(target=fill)
            filler_thread.start()
        killed = hung = False
        deadline = t0 + (kill_at if kill_at is not None else limit)
        while proc.poll() is None:
            now = time.monotonic()
            if watch is not None and kill_at is None:
                delay = watch()
                if delay is not None:
                    kill_at = now - t0 + delay
                    deadline = t0 + kill_at
            if now >= deadline:
                proc.send_signal(signal.SIGKILL)
                killed = kill_at is not None
                hung = kill_at is None
                break
            time.sleep(min(0.002 if watch else 0.02, max(0.0, deadline - now)))
        rc = proc.wait()
        elapsed = time.monotonic() - t0
        if filler_thread:
            filler_thread.join()
        log.write(("-> rc %d after %.2f s%s\n" % (rc, elapsed, " (killed)" if killed else "")).encode())
    return rc, elapsed, killed and rc == -signal.SIGKILL, filled[0], hung


# --- checks --------------------------------------------------------------------------------

def check_state(args, game, manifest, src, failures, where, tampered, earlier=None):
    """Checks the state file after a round. Returns a short summary text. A tampered file
    (damaged by the test while unverified) is exempt from the slice check until a run
    verifies it. A state of the earlier release (generated_at earlier) is left alone: the
    next run, on this manifest, does not take it."""
    state_path = os.path.join(game, STATE_FILE)
    r = subprocess.run([args.state_check, state_path, manifest["generated_at"]], capture_output=True, text=True)
    if r.returncode == 1:
        return "no state"
    if r.returncode == 4 and earlier and r.stderr.strip().endswith(earlier):
        return "state of the earlier release"
    if r.returncode != 0:
        failures.add(where, "state file does not load intact (exit %d): %s" % (r.returncode, r.stderr.strip()))
        return "BAD state"
    state = json.loads(r.stdout)
    entries = {e["path"]: e for e in manifest["files"]}
    verified = done_slices = 0
    for path, rec in state["files"].items():
        e = entries.get(path)
        if e is None:
            failures.add(where, "state records %r, which is not in the manifest" % path)
            continue
        if e.get("policy") == "install_once":
            failures.add(where, "state records install-once file %r" % path)
        n = -(-e["size"] // manifest["chunk_size"])
        if len(rec["done"]) != n or rec["size"] != e["size"]:
            failures.add(where, "record of %r has size %d and %d flags; the entry has %d bytes, %d slices"
                         % (path, rec["size"], len(rec["done"]), e["size"], n))
            continue
        if rec["verified"] and not all(rec["done"]):
            failures.add(where, "record of %r is verified with slices not done" % path)
        verified += rec["verified"]
        done_slices += sum(rec["done"])
        local = os.path.join(game, *path.split("/"))
        try:
            st = os.stat(local)
        except FileNotFoundError:
            continue
        if st.st_size != e["size"]:
            continue  # the planner fetches the whole file again
        source = os.path.join(src, *path.split("/"))
        if rec["verified"] and all(rec["done"]) and rec["mtime"] == int(st.st_mtime):
            # The next run calls this file complete without looking at it.
            if file_bytes(local) != file_bytes(source):
                failures.add(where, "%r is recorded verified (mtime %d) but differs from its source"
                             % (path, rec["mtime"]))
        elif not rec["verified"] and e.get("chunks") and path not in tampered:
            # A done slice of a file with chunk hashes is never fetched again, only read
            # back: what the run recorded must hold the published bytes.
            for i, flag in enumerate(rec["done"]):
                start = i * manifest["chunk_size"]
                length = min(manifest["chunk_size"], e["size"] - start)
                if flag and file_bytes(local, start, length) != file_bytes(source, start, length):
                    failures.add(where, "slice %d of %r is recorded done but holds wrong bytes" % (i, path))
    tampered.difference_update(p for p, rec in state["files"].items() if rec["verified"])
    return "state ok: %d records, %d verified, %d slices done" % (len(state["files"]), verified, done_slices)


def check_folder(game, manifest, failures, where, final=False):
    """Anything in the install folder that is neither a manifest file (or one of its
    folders) nor the state file. Between rounds, a state temporary left by a kill and the
    staged copy of a file (install-once, or rebuilt) are allowed; at the end neither is. Returns the
    number of stray state temporaries."""
    expected = set()
    for e in manifest["files"]:
        parts = e["path"].split("/")
        for k in range(1, len(parts) + 1):
            expected.add("/".join(parts[:k]))
    temps = 0
    for dirpath, dirnames, filenames in os.walk(game):
        for name in dirnames + filenames:
            rel = os.path.relpath(os.path.join(dirpath, name), game).replace(os.sep, "/")
            if rel in expected or rel in (STATE_FILE, LOCK_FILE, RELEASE_FILES):
                continue
            if rel == RELEASE_FILES + ".tmp":
                continue  # a kill between its write and its rename; the next change replaces it
            if rel.startswith(STATE_FILE + ".") and rel.endswith(".tmp"):
                temps += 1
                if final:
                    failures.add(where, "stray state temporary %r left in the install folder" % rel)
                continue
            if rel.endswith(STAGING_SUFFIX) and rel[:-len(STAGING_SUFFIX)] in expected:
                # An install-once file being fetched, or a changed file being rebuilt from its
                # old copy; either is renamed into place once whole.
                if final:
                    failures.add(where, "staged copy %r left in the install folder" % rel)
                continue
            failures.add(where, "unexpected %r in the install folder" % rel)
    return temps


def check_outside(disk, game, outside_before, failures, where):
    """Nothing written beside the install folder: the tmpfs root holds only the install
    folder and the (removed) filler; the working and home folders stay empty; the source
    and the served folders are unchanged."""
    for name in os.listdir(disk):
        if name not in ("game", "cwd", "home"):
            failures.add(where, "%r written beside the install folder" % name)
    for name in ("cwd", "home"):
        left = os.listdir(os.path.join(disk, name))
        if left:
            failures.add(where, "%s folder of the run is not empty: %s" % (name, left[:5]))
    for root, before in outside_before.items():
        after = snapshot(root)
        if after != before:
            changed = sorted(set(after) ^ set(before))[:5]
            failures.add(where, "%s changed: %s" % (root, changed))


# --- main ----------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tavlo", required=True)
    ap.add_argument("--state-check", required=True)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--small", action="store_true", help="8-12 MB of content instead of 20-60 MB")
    ap.add_argument("--max-kill", type=float, default=5.0, help="latest kill time in seconds")
    ap.add_argument("--update-rounds", type=int, default=0,
                    help="rounds that update to a second release, some over mirrors (0: none)")
    ap.add_argument("--work", help="work folder (default: a new temporary one, removed at the end)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    ap.add_argument("--no-tmpfs", action="store_true", help="no tmpfs and no disk-full rounds")
    ap.add_argument("--pair", nargs="+", metavar="TREE",
                    help="instead: kill rounds over the update between two releases (release_pair.py), "
                         "\"generated\" or the folders of release A and B")
    ap.add_argument("--pair-rounds", type=int, default=20, help="kill rounds of --pair")
    ap.add_argument("--pair-launch", help="the launch target of a --pair of folders (default: the first file)")
    args = ap.parse_args()
    args.tavlo = os.path.realpath(args.tavlo)
    args.state_check = os.path.realpath(args.state_check)
    if args.pair:
        if args.pair != ["generated"] and len(args.pair) != 2:
            ap.error("--pair takes \"generated\" or two folders")
        import release_pair
        return release_pair.main(args)

    rng = random.Random(args.seed)
    work = args.work or tempfile.mkdtemp(prefix="tavlo-torture-")
    os.makedirs(work, exist_ok=True)
    src, src2, out, logs = (os.path.join(work, d) for d in ("src", "src-2", "out", "logs"))
    disk = os.path.join(work, "disk")
    for d in (src, src2, out, logs, disk):
        shutil.rmtree(d, ignore_errors=True)
    os.makedirs(logs)
    os.makedirs(disk)

    t_start = time.monotonic()
    files = generate(src, rng, args.small)
    publish(args.tavlo, src, out, args.seed)
    manifest = strip_some_chunks(out, rng)
    subprocess.run([args.tavlo, "inspect", os.path.join(out, "manifest.json.gz")], check=True,
                   stdout=subprocess.DEVNULL)
    total = sum(files.values())
    multi = [e for e in manifest["files"] if e["size"] > CHUNK]
    print("torture seed %d: %d files, %d bytes, %d multi-slice (%d without chunk hashes), %d empty, slices of %d"
          % (args.seed, len(files), total, len(multi), sum(1 for e in multi if not e.get("chunks")),
             sum(1 for s in files.values() if s == 0), CHUNK), flush=True)

    failures = Failures()
    mounted = False
    can_fill = False
    if not args.no_tmpfs and os.geteuid() == 0:
        # The free-space check wants room for every slice still to fetch, beside whatever
        # half-fetched files already hold: twice the content and some metadata always pass.
        problem = mount_tmpfs(disk, 2 * total + 8 * 2**20)
        mounted = problem is None
        can_fill = mounted
        if problem:
            print("note: no tmpfs (%s); no disk-full rounds" % problem)
    else:
        print("note: no tmpfs (not root or --no-tmpfs); no disk-full rounds")

    server = chaos_server.start(out)
    mirrors = []
    mirror_names = {}
    base = "http://127.0.0.1:%d" % server.port
    game = os.path.join(disk, "game")
    filler = os.path.join(disk, "filler")
    totals = {"rounds": 0, "killed": 0, "ended": 0, "disk_full": 0, "disk_full_stops": 0, "temps": 0, "exit": {}}
    try:
        for d in ("cwd", "home"):
            os.makedirs(os.path.join(disk, d), exist_ok=True)
        env = dict(os.environ, HOME=os.path.join(disk, "home"), TMPDIR=os.path.join(disk, "home"))
        env.pop("TAVLO_RATE_LOG", None)
        outside_before = {src: snapshot(src), out: snapshot(out)}
        tampered = set()

        def play(where, log, rr, rseed, manifest, src, setup, bases, earlier=None, max_kill=args.max_kill):
            """One kill round of tavlo install over bases, killed by max_kill seconds at the latest."""
            workers = rr.randint(1, 16)
            rate = rr.choice((0.0, 0.02, 0.05, 0.1, 0.2, 0.35))
            kinds = sorted(rr.sample(chaos_server.KINDS, rr.randint(1, len(chaos_server.KINDS))))
            kill_at = None if rr.random() < 0.25 else round(rr.uniform(0.05, max_kill), 2)
            fill_at = round(rr.uniform(0.0, 1.5), 2) if can_fill and rr.random() < 0.25 else None
            if fill_at is not None and rr.random() < 0.6:
                kill_at = None  # let the run meet the full disk and stop on its own
            setup = setup(rr)
            server.configure(rseed, rate, kinds)
            before, reqs_before = server.counts()
            mirror_reqs = sum(m.counts()[1] for m in mirrors)
            cmd = [args.tavlo, "install", game, "--workers", str(workers)]
            for b in bases:
                cmd += ["--base", b]
            rc, elapsed, killed, filled, hung = run_tavlo(cmd, log, env, os.path.join(disk, "cwd"), kill_at, fill_at,
                                                          filler)
            after, reqs_after = server.counts()
            served = {k: after[k] - before[k] for k in chaos_server.KINDS if after[k] - before[k]}
            if os.path.exists(filler):
                os.remove(filler)
            totals["rounds"] += 1
            totals["killed"] += killed
            totals["ended"] += not killed
            totals["disk_full"] += filled is not None
            with open(log, "rb") as f:
                if "đã đầy".encode() in f.read():  # the run stopped on the full disk itself
                    totals["disk_full_stops"] += 1
            totals["exit"][rc] = totals["exit"].get(rc, 0) + 1
            print("%s seed=%d [%s] workers=%d rate=%.2f mix=%s kill=%s fill=%s -> %s rc=%d %.2fs, %d requests, "
                  "faults %s%s"
                  % (where, rseed, setup, workers, rate, "+".join(kinds),
                     "%.2fs" % kill_at if kill_at is not None else "none",
                     ("%.2fs (%d MB)" % (fill_at, filled >> 20)) if filled is not None else "no",
                     "killed" if killed else "ended", rc, elapsed, reqs_after - reqs_before, served or "{}",
                     "" if len(bases) == 1 else ", bases %s, %d mirror requests" % (
                         " ".join(mirror_names.get(b, "chaos") for b in bases),
                         sum(m.counts()[1] for m in mirrors) - mirror_reqs)),
                  flush=True)
            if hung:
                failures.add(where, "install still running after %.0f s (log %s)" % (ROUND_LIMIT, log))
            if not killed and rc not in (0, 1):
                failures.add(where, "install ended with status %d (log %s)" % (rc, log))
            summary = check_state(args, game, manifest, src, failures, where, tampered, earlier)
            temps = check_folder(game, manifest, failures, where) if os.path.isdir(game) else 0
            totals["temps"] += temps
            check_outside(disk, game, outside_before, failures, where)
            print("  %s%s" % (summary, ", %d stray state temporaries" % temps if temps else ""), flush=True)

        def final(where, manifest, src, bases):
            """No chaos: install runs to the end, verify agrees, every byte is the source's."""
            server.configure(args.seed, 0.0, ())
            workers = rng.randint(1, 16)
            log = os.path.join(logs, where.replace(" ", "-") + ".log")
            cmd = [args.tavlo, "install", game, "--workers", str(workers)]
            for b in bases:
                cmd += ["--base", b]
            rc, elapsed, _, _, hung = run_tavlo(cmd, log, env, os.path.join(disk, "cwd"), limit=FINAL_LIMIT)
            print("%s install workers=%d -> rc=%d %.2fs" % (where, workers, rc, elapsed), flush=True)
            if rc != 0:
                with open(log, "rb") as f:
                    tail = f.read().decode("utf-8", "replace").splitlines()[-12:]
                failures.add(where, "install without faults ended with status %d:\n    %s" % (rc, "\n    ".join(tail)))
            r = subprocess.run([args.tavlo, "verify", "--base", base, game], capture_output=True, text=True,
                               cwd=os.path.join(disk, "cwd"), env=env)
            print("%s verify -> rc=%d" % (where, r.returncode), flush=True)
            if r.returncode != 0:
                failures.add(where, "verify ended with status %d: %s" % (r.returncode, r.stdout.strip()[-2000:]))
            summary = check_state(args, game, manifest, src, failures, where, tampered)
            for e in manifest["files"]:
                rel = e["path"]
                local = os.path.join(game, *rel.split("/"))
                if not os.path.isfile(local):
                    failures.add(where, "%r is missing" % rel)
                elif file_bytes(local) != file_bytes(os.path.join(src, *rel.split("/"))):
                    failures.add(where, "%r differs from its source" % rel)
            check_folder(game, manifest, failures, where, final=True)
            check_outside(disk, game, outside_before, failures, where)
            print("  " + summary)

        for rnd in range(1, args.rounds + 1):
            rseed = rng.getrandbits(32)
            play("round %d" % rnd, os.path.join(logs, "round-%03d.log" % rnd), random.Random(rseed), rseed, manifest,
                 src, lambda rr: perturb(game, manifest, rr, tampered), [base])
        final("final", manifest, src, [base])

        if args.update_rounds:
            # Release 2 into the same folder; mirrors beside the chaos server.
            snap1 = os.path.join(work, "release-1-install")
            shutil.rmtree(snap1, ignore_errors=True)
            shutil.copytree(game, snap1, symlinks=True)
            out1 = os.path.join(work, "mirror-release-1")
            shutil.rmtree(out1, ignore_errors=True)
            shutil.copytree(out, out1)
            earlier = manifest["generated_at"]
            changes = next_release(src, src2, rng)
            publish(args.tavlo, src2, out, args.seed, GENERATED_AT_2)
            manifest2 = strip_some_chunks(out, rng)
            damaged = os.path.join(work, "mirror-damaged")
            shutil.rmtree(damaged, ignore_errors=True)
            shutil.copytree(out, damaged)
            damage_objects(damaged, rng)
            outside_before.update({src2: snapshot(src2), out: snapshot(out)})
            for name, root, kinds in (("lagging", out1, ()), ("damaged", damaged, ()), ("503", out, ("503",))):
                m = chaos_server.start(root)
                m.configure(args.seed, 1.0 if kinds else 0.0, kinds)
                mirrors.append(m)
                mirror_names["http://127.0.0.1:%d" % m.port] = name
            lagging, *others = ["http://127.0.0.1:%d" % m.port for m in mirrors]
            print("release 2: %s" % ", ".join(changes), flush=True)

            def mirror_bases(rr):
                """The chaos server and one or two faulty mirrors; the lagging one never first."""
                picked = rr.sample([lagging] + others, rr.randint(1, 2))
                bases = [base] + picked
                rr.shuffle(bases)
                if bases[0] == lagging:
                    bases[0], bases[1] = bases[1], bases[0]
                return bases

            def update_setup(rr):
                if rr.random() < 0.4:
                    shutil.rmtree(game, ignore_errors=True)
                    shutil.copytree(snap1, game, symlinks=True)
                    tampered.clear()
                    return "release 1 complete"
                return perturb(game, manifest2, rr, tampered, wipe=0.05)

            for rnd in range(1, args.update_rounds + 1):
                rseed = rng.getrandbits(32)
                rr = random.Random(rseed)
                bases = mirror_bases(rr) if rr.random() < 0.5 else [base]
                play("update round %d" % rnd, os.path.join(logs, "update-%03d.log" % rnd), rr, rseed, manifest2, src2,
                     update_setup, bases, earlier, args.max_kill / 2)  # an update takes a second or two
            bases = [base] + others + [lagging]
            rng.shuffle(bases)
            if bases[0] == lagging:
                bases[0], bases[1] = bases[1], bases[0]
            final("final update", manifest2, src2, bases)
    finally:
        server.stop()
        for m in mirrors:
            m.stop()
        if mounted and not unmount(disk):
            print("warning: %s was busy; lazily unmounted" % disk)
        if not args.keep and not args.work:
            shutil.rmtree(work, ignore_errors=True)

    faults, requests = server.counts()
    print("torture seed %d: %d rounds (%d killed, %d ended, %d with a full disk, %d stopped by it), exit statuses %s, "
          "%d requests, faults served %s, %d stray state temporaries, %.1f s"
          % (args.seed, totals["rounds"], totals["killed"], totals["ended"], totals["disk_full"],
             totals["disk_full_stops"],
             dict(sorted(totals["exit"].items())), requests, {k: v for k, v in faults.items() if v},
             totals["temps"], time.monotonic() - t_start))
    if failures.items:
        print("%d FAILURES (replay: --seed %d --rounds %d%s)" % (len(failures.items), args.seed, args.rounds,
                                                              " --small" if args.small else ""))
        return 1
    print("all held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
