"""Kill-loop torture of the update path between two releases (torture.py --pair).

Release A is published and installed cleanly over nginx (HTTPS, the test CA); release B is
published over it. Then every round runs the real `tavlo install` towards B under a speed
cap and SIGKILLs it: at a random time, or right after a named test point of the engine
(util/test_points.h: the block scan of a rebuild, its local blocks, its ranged requests, the
flush and check of its staging file, its rename; a local copy's hashing of sources, pieces,
check and rename; in-place slices), where the run waits a little so that the kill lands
inside that step. Some rounds fill the small disk instead. Rounds start again from the
complete release A now and then, else from whatever the previous round left; now and then
the state file is dropped as well.

After every round: the state file loads as the program loads it and trusts nothing wrong
(torture.check_state); every file with block sums that release A had at the same path holds
A's bytes or B's, never a mix (unless a full disk made the run fetch it in place); nothing but
files of A or B, their staging files and the program's own files is in the folder; nothing is
written outside it. At the end a clean run must exit 0, `tavlo verify` must agree, every file
must hold B's bytes and A's dropped files and every staging file must be gone.

The pair is either generated (--pair generated: a small real-like pair: pack files rebuilt
with members inserted, changed and removed, files renamed, copied and dropped, a file whose
bytes another file held, an install-once file) or two folders of real releases (--pair A B).
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

import torture

POINTS = ("rebuild-scan", "rebuild-local", "rebuild-fetch", "rebuild-flush", "rebuild-rename", "rebuild-done",
          "copy-hash", "copy", "copy-check", "copy-rename", "copy-done", "slices")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
RUN_SERVERS = os.path.join(ROOT, "tests", "servers", "run-servers")


# --- the generated pair ------------------------------------------------------------------------

def pack(members):
    """A zip-like archive: a header and the bytes of each member, then a directory of names
    and offsets, so that a change to one member moves everything after it."""
    out = bytearray()
    directory = bytearray()
    for name, data in members:
        n = name.encode()
        directory += len(n).to_bytes(2, "little") + n + len(out).to_bytes(4, "little")
        out += b"PK\x03\x04" + len(n).to_bytes(2, "little") + len(data).to_bytes(4, "little") + n + data
    return bytes(out + b"PK\x01\x02" + directory)


def generate_pair(root, rng):
    """Writes trees a/ and b/ below root. Returns (tree A, tree B, launch target, install-once glob)."""
    a, b = os.path.join(root, "a"), os.path.join(root, "b")
    for t in (a, b):
        shutil.rmtree(t, ignore_errors=True)
        os.makedirs(t)

    def put(tree, rel, data):
        p = os.path.join(tree, *rel.split("/"))
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)

    def both(rel, data):
        put(a, rel, data)
        put(b, rel, data)

    # The game's program: a few bytes changed in place.
    exe = bytearray(rng.randbytes(rng.randint(300, 500) * 1024))
    put(a, "bin/game.exe", bytes(exe))
    for _ in range(3):
        at = rng.randrange(len(exe) - 64)
        exe[at:at + 64] = rng.randbytes(64)
    put(b, "bin/game.exe", bytes(exe))
    # Pack files rebuilt: members changed, inserted and removed.
    for rel, count in (("data/base.wz", rng.randint(30, 45)), ("data/mp.wz", rng.randint(10, 18))):
        members = [("m%03d.bin" % i, rng.randbytes(rng.randint(8, 120) * 1024)) for i in range(count)]
        put(a, rel, pack(members))
        for i in rng.sample(range(len(members)), 3):
            members[i] = (members[i][0], rng.randbytes(rng.randint(8, 120) * 1024))
        for _ in range(2):
            members.insert(rng.randrange(len(members)), ("new%03d.bin" % rng.randrange(1000),
                                                        rng.randbytes(rng.randint(4, 60) * 1024)))
        for _ in range(2):
            del members[rng.randrange(len(members))]
        put(b, rel, pack(members))
    # Sounds: one renamed into another folder, one copied, one dropped, one changed, the rest kept.
    sounds = [rng.randbytes(rng.randint(100, 300) * 1024) for _ in range(6)]
    for i, data in enumerate(sounds):
        put(a, "data/sounds/s%d.ogg" % i, data)
    put(b, "data/audio/s0.ogg", sounds[0])
    put(b, "data/sounds/s1.ogg", sounds[1])
    put(b, "data/audio/s1-copy.ogg", sounds[1])
    changed = bytearray(sounds[3])
    changed[len(changed) // 2:len(changed) // 2 + 100] = rng.randbytes(100)
    put(b, "data/sounds/s3.ogg", bytes(changed))
    for i in (4, 5):
        put(b, "data/sounds/s%d.ogg" % i, sounds[i])
    # A file that now holds the bytes another file of the install holds: copied over its old copy.
    font = rng.randbytes(rng.randint(400, 700) * 1024)
    both("data/fonts/font.ttf", font)
    put(a, "data/copy-over.bin", rng.randbytes(len(font)))
    put(b, "data/copy-over.bin", font)
    for i in range(rng.randint(6, 10)):
        both("data/maps/map%02d.map" % i, rng.randbytes(rng.randint(1, 30) * 1024))
    both("config/settings.ini", b"volume=3\n")
    both("logs/empty.txt", b"")
    put(b, "data/new.pak", rng.randbytes(rng.randint(300, 600) * 1024))
    return a, b, "bin/game.exe", "config/*.ini"


def tree_files(tree):
    """{relative path: size} of the regular files below tree."""
    files = {}
    for d, _, names in os.walk(tree):
        for n in names:
            p = os.path.join(d, n)
            files[os.path.relpath(p, tree).replace(os.sep, "/")] = os.path.getsize(p)
    return files


def same_bytes(p, q):
    try:
        return os.path.getsize(p) == os.path.getsize(q) and torture.file_bytes(p) == torture.file_bytes(q)
    except OSError:
        return False


# --- servers ----------------------------------------------------------------------------------

class Nginx:
    """nginx on loopback over HTTPS for localhost (run-servers), serving content."""

    def __init__(self, content):
        self.proc = subprocess.Popen([sys.executable, RUN_SERVERS, "--content", content], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.env = {}
        for line in self.proc.stdout:
            line = line.strip()
            if line == "READY":
                break
            name, _, value = line.partition("=")
            self.env[name] = value
        if "TAVLO_TEST_HTTPS_PORT" not in self.env:
            note = self.env.get("TAVLO_TEST_SERVERS_NOTE", "run-servers ended early")
            self.stop()
            raise RuntimeError("no nginx over HTTPS: %s" % note)

    def base(self, folder):
        return "https://localhost:%s/%s" % (self.env["TAVLO_TEST_HTTPS_PORT"], folder)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# --- one round ----------------------------------------------------------------------------------

def point_watch(trace, point, nth, delay):
    """A watch for torture.run_tavlo: delay once the trace shows the nth pass through point."""
    seen = [0, 0]  # passes seen, bytes of the trace read

    def watch():
        try:
            with open(trace, "rb") as f:
                f.seek(seen[1])
                chunk = f.read()
        except FileNotFoundError:
            return None
        whole = chunk[:chunk.rfind(b"\n") + 1]
        seen[1] += len(whole)
        seen[0] += sum(1 for line in whole.splitlines() if line.split(b" ", 1)[0].decode() == point)
        return delay if seen[0] >= nth else None

    return watch


def last_points(trace):
    """The last test point each path passed, in the order of their last passes."""
    last = {}
    try:
        with open(trace, "rb") as f:
            for line in f.read().decode("utf-8", "replace").splitlines():
                point, _, path = line.partition(" ")
                last.pop(path, None)
                last[path] = point
    except FileNotFoundError:
        pass
    return last


def check_pair_folder(game, files_a, manifest_b, failures, where, final):
    """Only files of release A or B, staging files of B's entries (not at the end), and the
    program's own files. Returns the number of state temporaries."""
    expected = set()
    paths = [e["path"] for e in manifest_b["files"]] + ([] if final else list(files_a))
    for p in paths:
        parts = p.split("/")
        for k in range(1, len(parts) + 1):
            expected.add("/".join(parts[:k]))
    b_paths = {e["path"] for e in manifest_b["files"]}
    temps = 0
    for dirpath, dirnames, filenames in os.walk(game):
        for name in dirnames + filenames:
            rel = os.path.relpath(os.path.join(dirpath, name), game).replace(os.sep, "/")
            if rel in expected or rel in (torture.STATE_FILE, torture.LOCK_FILE, torture.RELEASE_FILES):
                continue
            if rel == torture.RELEASE_FILES + ".tmp" and not final:
                continue
            if rel.startswith(torture.STATE_FILE + ".") and rel.endswith(".tmp"):
                temps += 1
                if final:
                    failures.add(where, "stray state temporary %r left in the install folder" % rel)
                continue
            if rel.endswith(torture.STAGING_SUFFIX) and rel[:-len(torture.STAGING_SUFFIX)] in b_paths and not final:
                continue
            failures.add(where, "unexpected %r in the install folder" % rel)
    return temps


def check_old_or_new(game, manifest_b, tree_a, tree_b, mixed_ok, failures, where):
    """A file with block sums that A had at the same path is rebuilt or copied beside its old
    copy: it holds A's bytes or B's, never a mix."""
    for e in manifest_b["files"]:
        rel = e["path"]
        if not e.get("blocks") or rel in mixed_ok:
            continue
        old = os.path.join(tree_a, *rel.split("/"))
        if not os.path.isfile(old):
            continue
        local = os.path.join(game, *rel.split("/"))
        if not os.path.isfile(local):
            continue
        if not same_bytes(local, old) and not same_bytes(local, os.path.join(tree_b, *rel.split("/"))):
            failures.add(where, "%r holds neither release A's bytes nor B's" % rel)


# --- the run ------------------------------------------------------------------------------------

def run_pair(args, tree_a, tree_b, launch, install_once, work):
    rng = random.Random(args.seed)
    failures = torture.Failures()
    t_start = time.monotonic()
    content = os.path.join(work, "content")
    out = os.path.join(content, "pair")
    logs = os.path.join(work, "logs")
    disk = os.path.join(work, "disk")
    for d in (content, logs, disk):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    files_a, files_b = tree_files(tree_a), tree_files(tree_b)
    size_a, size_b = sum(files_a.values()), sum(files_b.values())
    new_bytes = sum(s for p, s in files_b.items()
                    if not same_bytes(os.path.join(tree_a, *p.split("/")), os.path.join(tree_b, *p.split("/"))))
    small = size_b < 64 * 2**20
    extra = ["--chunk-size", str(torture.CHUNK)] if small else []
    if install_once:
        extra += ["--install-once", install_once]

    def publish(tree, generated_at):
        subprocess.run([args.tavlo, "publish", tree, out, "--product", "Corvane", "--launch", launch,
                        "--generated-at", generated_at] + extra, check=True, stdout=subprocess.DEVNULL)
        return torture.strip_some_chunks(out, rng)

    manifest_a = publish(tree_a, "pair-%d-a" % args.seed)
    print("pair seed %d: A %d files %d bytes, B %d files %d bytes, %d bytes of B new or changed at their path"
          % (args.seed, len(files_a), size_a, len(files_b), size_b, new_bytes), flush=True)

    mounted = can_fill = False
    if not args.no_tmpfs and os.geteuid() == 0:
        problem = torture.mount_tmpfs(disk, size_a + 2 * size_b + 16 * 2**20)
        mounted = can_fill = problem is None
        if problem:
            print("note: no tmpfs (%s); no disk-full rounds" % problem)
    else:
        print("note: no tmpfs (not root or --no-tmpfs); no disk-full rounds")

    server = None
    totals = {"rounds": 0, "killed": 0, "ended": 0, "disk_full": 0, "exit": {}, "at": {}}
    try:
        try:
            server = Nginx(content)
        except RuntimeError as e:
            if os.environ.get("TAVLO_TEST_REQUIRE_SERVERS") == "1":
                failures.add("servers", str(e))
                return 1
            print("note: %s; the pair rounds are left out" % e)
            return 0
        base = server.base("pair")
        game = os.path.join(disk, "game")
        filler = os.path.join(disk, "filler")
        for d in ("cwd", "home"):
            os.makedirs(os.path.join(disk, d), exist_ok=True)
        env = dict(os.environ, HOME=os.path.join(disk, "home"), TMPDIR=os.path.join(disk, "home"),
                   TAVLO_TEST_CA_FILE=server.env["TAVLO_TEST_CA_FILE"])
        for name in ("TAVLO_RATE_LOG", "TAVLO_TEST_TRACE", "TAVLO_TEST_POINT_WAIT"):
            env.pop(name, None)
        cwd = os.path.join(disk, "cwd")

        # Release A, complete and checked.
        trace = os.path.join(logs, "install-a.trace")
        rc, elapsed, _, _, _ = torture.run_tavlo([args.tavlo, "install", game, "--base", base],
                                                 os.path.join(logs, "a.log"), dict(env, TAVLO_TEST_TRACE=trace), cwd)
        if rc != 0:
            failures.add("release A", "install ended with status %d" % rc)
            return 1
        points = os.path.exists(trace)
        print("release A installed in %.2f s%s" % (elapsed, "" if points else
                                                    "; this tavlo has no test points: kills by time only"),
              flush=True)
        snap_a = os.path.join(work, "release-a-install")
        shutil.rmtree(snap_a, ignore_errors=True)
        shutil.copytree(game, snap_a, symlinks=True)

        manifest_b = publish(tree_b, "pair-%d-b" % args.seed)
        with_blocks = sum(1 for e in manifest_b["files"] if e.get("blocks"))
        print("release B published: %d files with block sums, %d without chunk hashes" % (
            with_blocks, sum(1 for e in manifest_b["files"] if e["size"] > manifest_b["chunk_size"]
                             and not e.get("chunks"))), flush=True)
        outside_before = {tree_a: torture.snapshot(tree_a), tree_b: torture.snapshot(tree_b),
                          content: torture.snapshot(content)}
        caps = ("256K", "512K", "1M", "2M") if small else ("8M", "16M", "32M", "64M")
        tampered = set()
        mixed_ok = set()

        # Point kills take the points in turn, in an order of the seed's, so that a short run
        # covers each of them.
        point_order = list(POINTS)
        rng.shuffle(point_order)
        point_rounds = 0
        complete = True  # the folder holds a finished update, or release A alone
        for rnd in range(1, args.pair_rounds + 1):
            rseed = rng.getrandbits(32)
            rr = random.Random(rseed)
            where = "pair round %d" % rnd
            setup = "resumed"
            if complete or rr.random() < 0.3:
                shutil.rmtree(game, ignore_errors=True)
                shutil.copytree(snap_a, game, symlinks=True)
                mixed_ok.clear()
                tampered.clear()
                setup = "release A complete"
            if rr.random() < 0.1:
                try:
                    os.remove(os.path.join(game, torture.STATE_FILE))
                    setup += ", state dropped"
                except FileNotFoundError:
                    pass
            workers = rr.randint(1, 8)
            cap = rr.choice(caps)
            cap_bytes = int(cap[:-1]) * (1024 if cap[-1] == "K" else 2**20)
            # Rebuilds and copies leave about a third of the new bytes to fetch.
            window = min(0.3 * new_bytes / cap_bytes + 0.5, torture.ROUND_LIMIT / 2)
            round_env = dict(env, TAVLO_TEST_TRACE=os.path.join(logs, "pair-%03d.trace" % rnd))
            roll = rr.random()
            fill_at = None
            if points and roll < 0.6:
                point = point_order[point_rounds % len(point_order)]
                point_rounds += 1
                wait_ms = rr.choice((20, 50, 100))
                round_env["TAVLO_TEST_POINT_WAIT"] = "%s=%d" % (point, wait_ms)
                kill = ("point", point, rr.randint(1, 3), rr.uniform(0, wait_ms * 1.5) / 1000)
            elif roll < 0.9:
                kill = ("time", round(rr.uniform(0.05, window), 2))
            else:
                kill = None
            if can_fill and rr.random() < 0.15:
                fill_at = round(rr.uniform(0.0, window), 2)
            cmd = [args.tavlo, "install", game, "--workers", str(workers), "--max-speed", cap, "--base", base]
            log = os.path.join(logs, "pair-%03d.log" % rnd)
            watch = point_watch(round_env["TAVLO_TEST_TRACE"], *kill[1:]) if kill and kill[0] == "point" else None
            rc, elapsed, killed, filled, hung = torture.run_tavlo(
                cmd, log, round_env, cwd, kill[1] if kill and kill[0] == "time" else None, fill_at, filler,
                watch=watch)
            if os.path.exists(filler):
                os.remove(filler)
            if filled is not None:
                mixed_ok.update(e["path"] for e in manifest_b["files"])
            complete = rc == 0 and not killed
            last = last_points(round_env["TAVLO_TEST_TRACE"])
            busy = [(p, pt) for p, pt in last.items() if not pt.endswith("-done")]
            at = busy[-1] if busy else None
            if killed:
                key = at[1] if at else "before any point"
                totals["at"][key] = totals["at"].get(key, 0) + 1
            totals["rounds"] += 1
            totals["killed"] += killed
            totals["ended"] += not killed
            totals["disk_full"] += filled is not None
            totals["exit"][rc] = totals["exit"].get(rc, 0) + 1
            kill_text = ("none" if kill is None else "%.2fs" % kill[1] if kill[0] == "time"
                         else "after %s #%d +%.0fms (waits %s)" % (kill[1], kill[2], kill[3] * 1000,
                                                                 round_env["TAVLO_TEST_POINT_WAIT"]))
            print("%s seed=%d [%s] workers=%d cap=%s kill=%s fill=%s -> %s rc=%d %.2fs; last point %s" % (
                where, rseed, setup, workers, cap, kill_text,
                ("%.2fs (%d MB)" % (fill_at, filled >> 20)) if filled is not None else "no",
                "killed" if killed else "ended", rc, elapsed, "%s %s" % (at[1], at[0]) if at else "-"), flush=True)
            if hung:
                failures.add(where, "install still running after %.0f s (log %s)" % (torture.ROUND_LIMIT, log))
            if not killed and rc not in (0, 1):
                failures.add(where, "install ended with status %d (log %s)" % (rc, log))
            summary = torture.check_state(args, game, manifest_b, tree_b, failures, where, tampered,
                                          manifest_a["generated_at"])
            temps = check_pair_folder(game, files_a, manifest_b, failures, where, False)
            check_old_or_new(game, manifest_b, tree_a, tree_b, mixed_ok, failures, where)
            torture.check_outside(disk, game, outside_before, failures, where)
            print("  %s%s" % (summary, ", %d stray state temporaries" % temps if temps else ""), flush=True)

        # No cap, no kill: the update ends complete and checked.
        log = os.path.join(logs, "pair-final.log")
        rc, elapsed, _, _, _ = torture.run_tavlo([args.tavlo, "install", game, "--workers", str(rng.randint(1, 8)),
                                                  "--base", base], log, env, cwd, limit=torture.FINAL_LIMIT)
        print("pair final install -> rc=%d %.2fs" % (rc, elapsed), flush=True)
        if rc != 0:
            with open(log, "rb") as f:
                tail = f.read().decode("utf-8", "replace").splitlines()[-12:]
            failures.add("pair final", "install ended with status %d:\n    %s" % (rc, "\n    ".join(tail)))
        r = subprocess.run([args.tavlo, "verify", "--base", base, game], capture_output=True, text=True, cwd=cwd,
                           env=env)
        print("pair final verify -> rc=%d" % r.returncode, flush=True)
        if r.returncode != 0:
            failures.add("pair final", "verify ended with status %d: %s" % (r.returncode, r.stdout.strip()[-2000:]))
        for e in manifest_b["files"]:
            local = os.path.join(game, *e["path"].split("/"))
            if not same_bytes(local, os.path.join(tree_b, *e["path"].split("/"))):
                failures.add("pair final", "%r differs from release B" % e["path"])
        check_pair_folder(game, files_a, manifest_b, failures, "pair final", True)
        torture.check_outside(disk, game, outside_before, failures, "pair final")
    finally:
        if server:
            server.stop()
        if mounted and not torture.unmount(disk):
            print("warning: %s was busy; lazily unmounted" % disk)

    print("pair seed %d: %d rounds (%d killed, %d ended, %d with a full disk), exit statuses %s, kills landed at %s, "
          "%.1f s" % (args.seed, totals["rounds"], totals["killed"], totals["ended"], totals["disk_full"],
                      dict(sorted(totals["exit"].items())), dict(sorted(totals["at"].items())),
                      time.monotonic() - t_start))
    if failures.items:
        print("%d FAILURES (replay: --seed %d --pair-rounds %d)" % (len(failures.items), args.seed, args.pair_rounds))
        return 1
    print("all held")
    return 0


def main(args):
    work = args.work or tempfile.mkdtemp(prefix="tavlo-torture-pair-")
    os.makedirs(work, exist_ok=True)
    try:
        if args.pair == ["generated"]:
            tree_a, tree_b, launch, install_once = generate_pair(work, random.Random(args.seed))
        else:
            tree_a, tree_b = (os.path.realpath(p) for p in args.pair)
            launch = args.pair_launch or sorted(set(tree_files(tree_a)) & set(tree_files(tree_b)))[0]
            install_once = None
        return run_pair(args, tree_a, tree_b, launch, install_once, work)
    finally:
        if not args.keep and not args.work:
            shutil.rmtree(work, ignore_errors=True)
