#!/usr/bin/python3
"""GUI end-to-end test of CorvaneDownloader.exe under wine64 and Xvfb.

  xvfb-run -a -s "-screen 0 1280x900x24" app/win32/e2e/run_gui_e2e.py BUILD_DIR [options]

BUILD_DIR is a Windows build (x86_64, or the i686 release build, which wine64 hands to its
32-bit loader) with the targets CorvaneDownloader, tavlo_gui_driver and corvane_game_stub,
configured with -DCORVANE_CONTENT_BASE=http://127.0.0.1:PORT/tavlo (a loopback port); other
builds are skipped. nginx serves a small game on that port (rate-limited per connection so that a
download lasts long enough to be paused), and the driver program (tavlo_gui_driver.exe)
works the real windows:

  1. 96 DPI, no install folder stored: the picker takes a folder; the progress window is
     read, paused, resumed, waited on until "Tải xong..."; "Chơi ngay" starts the game
     stand-in, which must report the install folder as its working folder.
  2. 144 DPI, one file missing on the server: "Thử lại" becomes enabled; the file is put
     in place and Retry installs the rest; play starts the game.
  3. 144 DPI, the picker alone, cancelled: the program ends and writes no settings.
  4. A second start on the folder of a running download brings the first window to the
     front and ends without a request for the manifest.
  5. Closing the window mid-download: the state file records every slice that was on disk
     a moment before, and the next start (which installs the rest) asks for none of them.
  6. Windows ends the session mid-download (WM_QUERYENDSESSION, WM_ENDSESSION): the same
     as closing, within the five seconds Windows waits.
  7. Retry while a slow file is in flight (the fault server's /trickle/ mode): the next
     window shows within a second, preparing, while the previous run ends.

Screenshots go to BUILD_DIR/gui-e2e/*.png (--work DIR: DIR/*.png). Exit status 0 on success
(also when skipped). Options:
  --work DIR          the folder of the run (content, installs, logs, screenshots)
  --prefix DIR        the Wine prefix (default BUILD_DIR/gui-e2e-wine), made on first use
  --scenarios A,B     only these scenarios (install, retry, picker, second, close, resume,
                      end-session, retry-slow; resume follows close)
  --patience N        every time-out of the script and the driver N times as long
  --content SITE      the demo: serve SITE (a folder published by `tavlo publish`), 2 MB/s a connection,
                      and let the program install it (picker, progress and finished window
                      screenshots in the work folder); every installed file's hash is checked
"""

import argparse
import gzip
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "servers"))
import fault_server  # noqa: E402
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
RATE_LIMIT = "400k"  # per connection; two workers make a 4 MiB game last about 5 s


def log(msg):
    print(f"[gui-e2e] {msg}", flush=True)


def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def b3(data):
    out = subprocess.run(["b3sum", "--no-names", "-"], input=data, check=True, capture_output=True).stdout
    return "b3:" + out.decode().strip()


CHUNK = 65536


def publish(root, files, chunk=CHUNK, content_base="files"):
    """Writes files (relative path -> bytes) below root/files and root/manifest.json.gz."""
    entries = []
    total = 0
    for path, data in files.items():
        full = os.path.join(root, "files", path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        entry = {"path": path, "size": len(data), "hash": b3(data)}
        if len(data) > chunk:
            # Slice hashes: a slice is checked on arrival, and pause takes effect between slices.
            entry["chunks"] = [b3(data[i:i + chunk]) for i in range(0, len(data), chunk)]
        entries.append(entry)
        total += len(data)
    manifest = {
        "schema": 2, "product": "Corvane", "generated_at": f"2024-06-01T00:00:00Z-{time.time()}",
        "chunk_size": chunk, "chunk_threshold": 0, "launch_target": "bin/game.exe", "content_base": content_base,
        "total_bytes": total, "file_count": len(entries), "files": entries,
    }
    with open(os.path.join(root, "manifest.json.gz"), "wb") as f:
        f.write(gzip.compress(json.dumps(manifest).encode()))


def start_nginx(work, content_parent, port, rate_limit=RATE_LIMIT):
    conf = os.path.join(work, "nginx.conf")
    os.makedirs(os.path.join(work, "nginx-tmp"), exist_ok=True)
    user = "user root;" if os.geteuid() == 0 else ""
    with open(conf, "w") as f:
        f.write(f"""daemon off; master_process off; worker_processes 1; {user}
pid {work}/nginx.pid; error_log {work}/nginx-error.log warn;
events {{ worker_connections 256; }}
http {{
  log_format ranged '$request $status $http_range';
  access_log {work}/nginx-access.log ranged; default_type application/octet-stream;
  client_body_temp_path {work}/nginx-tmp/body; proxy_temp_path {work}/nginx-tmp/proxy;
  fastcgi_temp_path {work}/nginx-tmp/fastcgi; uwsgi_temp_path {work}/nginx-tmp/uwsgi;
  scgi_temp_path {work}/nginx-tmp/scgi;
  server {{ listen 127.0.0.1:{port}; root {content_parent}; limit_rate {rate_limit}; }}
}}
""")
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        raise SystemExit(f"port {port} is already in use: the content base of this build needs it")
    except OSError:
        pass
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", work], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    for _ in range(100):
        if proc.poll() is not None:
            raise SystemExit(f"nginx ended at start: see {work}/nginx-error.log")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc
        except OSError:
            time.sleep(0.1)
    proc.kill()
    raise SystemExit(f"nginx did not listen on {port}")


def wine_env(prefix):
    # QEMU_RESERVED_VA: where 32-bit x86 runs through qemu-i386, Wine's 32-bit half needs the
    # whole 4 GiB reserved (without it: "failed to map the shared user data").
    return dict(os.environ, WINEPREFIX=prefix, WINEDEBUG=os.environ.get("WINEDEBUG", "-all"), WINEARCH="win64",
                WINELOADER=WINE, WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
                QEMU_RESERVED_VA=os.environ.get("QEMU_RESERVED_VA", "0xffff0000"))


class Wine:
    def __init__(self, prefix):
        self.env = wine_env(prefix)
        if not os.path.exists(os.path.join(prefix, ".tavlo-ready")):
            os.makedirs(prefix, exist_ok=True)
            log("creating the Wine prefix (once)")
            subprocess.run([WINE, "wineboot", "--init"], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            self.wait()
            open(os.path.join(prefix, ".tavlo-ready"), "w").close()

    def wait(self):
        subprocess.run([WINESERVER, "-w"], env=self.env)

    def reg(self, key, name, kind, value):
        subprocess.run([WINE, "reg", "add", key, "/v", name, "/t", kind, "/d", value, "/f"],
                       env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def set_dpi(self, dpi):
        for key in (r"HKCU\Control Panel\Desktop", r"HKCC\Software\Fonts"):
            self.reg(key, "LogPixels", "REG_DWORD", str(dpi))
        # One virtual desktop (a single X window) for every program of the prefix: the
        # program and the driver share it, and a screenshot of the X root shows it whole.
        self.reg(r"HKCU\Software\Wine\Explorer", "Desktop", "REG_SZ", "Default")
        self.reg(r"HKCU\Software\Wine\Explorer\Desktops", "Default", "REG_SZ", "1280x900")
        self.wait()

    def start(self, args, cwd, out):
        return subprocess.Popen([WINE] + args, env=self.env, cwd=cwd, stdout=out, stderr=subprocess.STDOUT)


def serve_requests(work, driver, on_request, patience):
    """Answers the driver's requests until it ends; returns its exit status."""
    handled = set()
    deadline = time.time() + 240 * patience
    while driver.poll() is None:
        for name in sorted(os.listdir(work)):
            if name.endswith(".req") and name not in handled:
                handled.add(name)
                os.remove(os.path.join(work, name))  # answered once, whatever scenario comes next
                on_request(name[:-4])
        if time.time() > deadline:
            driver.kill()
            raise SystemExit("driver timed out")
        time.sleep(0.05)
    return driver.returncode


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/win-x86_64")
    parser.add_argument("--work")
    parser.add_argument("--prefix")
    parser.add_argument("--scenarios", default="install,retry,picker,second,close,resume,end-session,retry-slow")
    parser.add_argument("--patience", type=int, default=1)
    parser.add_argument("--content")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.work = os.path.abspath(args.work or os.path.join(args.build, "gui-e2e"))
    args.prefix = os.path.abspath(args.prefix or os.path.join(args.build, "gui-e2e-wine"))
    args.scenarios = args.scenarios.split(",")
    if args.content:
        args.content = os.path.abspath(args.content)
        args.scenarios = ["demo"]
    unknown = set(args.scenarios) - {"install", "retry", "picker", "demo", "second", "close", "resume", "end-session",
                                           "retry-slow"}
    if unknown or args.patience < 1:
        parser.error(f"unknown scenarios {sorted(unknown)}" if unknown else "--patience must be 1 or more")
    return args


def main(args):
    build = args.build
    cache = open(os.path.join(build, "CMakeCache.txt")).read()
    m = re.search(r"^CORVANE_CONTENT_BASE:STRING=http://127\.0\.0\.1:(\d+)/(\S+)$", cache, re.M)
    if not m:
        log("skipped: the build's CORVANE_CONTENT_BASE is not http://127.0.0.1:PORT/PATH")
        return 0
    port, base_path = int(m.group(1)), m.group(2)
    if not os.environ.get("DISPLAY"):
        raise SystemExit("no DISPLAY: run under xvfb-run")
    exe = os.path.join(build, "app", "CorvaneDownloader.exe")
    driver_exe = os.path.join(build, "app", "tavlo_gui_driver.exe")
    stub = os.path.join(build, "app", "corvane_game_stub.exe")

    work = args.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    content_parent = os.path.join(work, "content")
    content = os.path.join(content_parent, base_path)
    if args.content:
        os.makedirs(os.path.dirname(content))
        os.symlink(args.content, content)
        game, rate_limit = None, "2m"  # per connection: the download lasts long enough to be seen
    else:
        os.makedirs(content)
        game = {
            "bin/game.exe": open(stub, "rb").read(),
            "data/a.pak": os.urandom(2 * 1024 * 1024 + 123),
            "data/b.pak": os.urandom(2 * 1024 * 1024 - 77),
            "data/empty.cfg": b"",
        }
        publish(content, game)
        rate_limit = RATE_LIMIT
    nginx = start_nginx(work, content_parent, port, rate_limit)
    fault = fault_server.start(content_parent)
    try:
        return run_all(args, work, content, game, exe, driver_exe, fault.port)
    finally:
        fault.stop()
        nginx.send_signal(signal.SIGTERM)
        nginx.wait()


def run_all(args, work, content, game, exe, driver_exe, fault_port):
    wine = Wine(args.prefix)
    patience = ["--patience", str(args.patience)] if args.patience > 1 else []
    failures = []
    current = {}  # the scenario under way: its program and folders
    access_log = os.path.join(work, "nginx-access.log")

    def log_mark():
        return os.path.getsize(access_log) if os.path.exists(access_log) else 0

    def requests_since(mark):
        with open(access_log, encoding="utf-8", errors="replace") as f:
            f.seek(mark)
            return f.read().splitlines()

    def run_scenario(name, dpi, settings, driver_args, on_request, check):
        if name not in args.scenarios:
            return
        log(f"scenario {name} at {dpi} DPI")
        started = time.time()
        wine.set_dpi(dpi)
        app_dir = os.path.join(work, "app-" + name)
        os.makedirs(app_dir)
        program = os.path.join(app_dir, "CorvaneDownloader.exe")
        shutil.copy(exe, program)
        current.update(name=name, program=program, app_dir=app_dir)
        if settings is not None:
            with open(os.path.join(app_dir, "tavlo.ini"), "w", newline="") as f:
                f.write(settings)
        with open(os.path.join(work, name + "-app.log"), "w") as app_out, \
                open(os.path.join(work, name + "-driver.log"), "w") as drv_out:
            app = wine.start([program], app_dir, app_out)
            driver = wine.start([driver_exe] + patience + driver_args, work, drv_out)
            rc = serve_requests(work, driver, on_request, args.patience)
            try:
                app.wait(timeout=30 * args.patience)
            except subprocess.TimeoutExpired:
                app.kill()
                failures.append(f"{name}: the program did not end")
        wine.wait()
        print(open(os.path.join(work, name + "-driver.log")).read(), end="")
        if rc != 0:
            failures.append(f"{name}: driver failed ({rc})")
            return
        problem = check(app_dir)
        if problem:
            failures.append(f"{name}: {problem}")
        else:
            log(f"scenario {name}: ok in {time.time() - started:.0f} s")

    def shoot(name):
        part = os.path.join(work, name + ".png.part")
        with open(os.path.join(work, name + ".windows.txt"), "w") as tree:
            subprocess.run(["xwininfo", "-root", "-tree"], stdout=tree, stderr=subprocess.STDOUT, check=False)
        subprocess.run(["import", "-window", "root", "png:" + part], check=False)
        if not os.path.exists(part):
            open(part, "wb").close()  # an empty file still lets the driver go on
            failures.append(f"no screenshot {name}")
        os.replace(part, os.path.join(work, name + ".png"))

    def start_second():
        """A second start of the running scenario's program, on the same folder."""
        mark = log_mark()
        began = time.time()
        with open(os.path.join(work, "second-start-app.log"), "w") as out:
            second = wine.start([current["program"]], current["app_dir"], out)
            try:
                second.wait(timeout=45)
                log(f"the second start ended after {time.time() - began:.1f} s")
            except subprocess.TimeoutExpired:
                second.kill()
                failures.append("second: the second start did not end")
        fetched = [line for line in requests_since(mark) if "manifest.json.gz" in line]
        if fetched:
            failures.append(f"second: the second start fetched the manifest: {fetched}")

    def slices_on_disk(folder):
        """(path, slice) for every slice whose published bytes are on disk now."""
        found = set()
        for path, data in game.items():
            full = os.path.join(folder, path)
            if not os.path.exists(full):
                continue
            disk = open(full, "rb").read()
            for i in range(0, len(data), CHUNK):
                if disk[i:i + CHUNK] == data[i:i + CHUNK]:
                    found.add((path, i // CHUNK))
        return found

    snapshot = set()

    def answer(name):
        if name == "second":
            start_second()
            open(os.path.join(work, "second.done"), "w").close()
        elif name == "snapshot":
            snapshot.update(slices_on_disk(current["install"]))
            log(f"{len(snapshot)} slices on disk before the close")
            open(os.path.join(work, "snapshot.done"), "w").close()
        elif name == "mend":
            with open(os.path.join(content, "files", "data", "b.pak"), "wb") as f:
                f.write(game["data/b.pak"])
            open(os.path.join(work, "mend.done"), "w").close()
        else:
            shoot(name)

    def installed(folder):
        def check(_app_dir):
            for path, data in game.items():
                full = os.path.join(folder, path)
                if not os.path.exists(full) or open(full, "rb").read() != data:
                    return f"{path} is not in place"
            marker = os.path.join(folder, "started.txt")
            deadline = time.time() + 60 * args.patience  # a 32-bit stand-in may start through qemu-i386
            while not os.path.exists(marker) and time.time() < deadline:
                time.sleep(0.1)
            if not os.path.exists(marker):
                return "the game was not started"
            where = open(marker, encoding="utf-8").read()
            if where.rstrip("\\").lower() != wine_path(folder).lower():
                return f"the game started in {where}, not in {wine_path(folder)}"
            return None
        return check

    install96 = os.path.join(work, "install-96")
    run_scenario("install", 96, "[Settings]\r\nMaxWorkers=2\r\n",
                 ["install", wine_path(work), wine_path(install96)], answer, installed(install96))

    install144 = os.path.join(work, "install-144")
    if "retry" in args.scenarios:
        os.remove(os.path.join(content, "files", "data", "b.pak"))  # 404 until the driver asks to mend it
    run_scenario("retry", 144, f"[Settings]\r\nSaveDirectory={wine_path(install144)}\r\nMaxWorkers=2\r\n",
                 ["retry", wine_path(work), "144"], answer, installed(install144))

    def matches_manifest(folder):
        def check(_app_dir):
            with gzip.open(os.path.join(content, "manifest.json.gz")) as f:
                entries = json.load(f)["files"]
            for entry in entries:
                full = os.path.join(folder, entry["path"])
                if not os.path.isfile(full) or os.path.getsize(full) != entry["size"]:
                    return f"{entry['path']} is not in place"
                out = subprocess.run(["b3sum", "--no-names", full], check=True, capture_output=True).stdout
                if "b3:" + out.decode().strip() != entry["hash"]:
                    return f"{entry['path']} does not match its hash"
            log(f"all {len(entries)} files match the manifest's hashes")
            return None
        return check

    demo_install = os.path.join(work, "install")
    run_scenario("demo", 96, "[Settings]\r\n", ["demo", wine_path(work), wine_path(demo_install)], answer,
                 matches_manifest(demo_install))

    def nothing_written(app_dir):
        names = sorted(os.listdir(app_dir))
        return None if names == ["CorvaneDownloader.exe"] else f"the program folder holds {names}"
    run_scenario("picker", 144, None, ["picker", wine_path(work), "144"], answer, nothing_written)

    def settings_for(folder, workers):
        return f"[Settings]\r\nSaveDirectory={wine_path(folder)}\r\nMaxWorkers={workers}\r\n"

    install_second = os.path.join(work, "install-second")
    current["install"] = install_second
    run_scenario("second", 96, settings_for(install_second, 2), ["second", wine_path(work)], answer,
                 installed(install_second))

    install_close = os.path.join(work, "install-close")
    current["install"] = install_close
    all_slices = {(p, i // CHUNK) for p, d in (game or {}).items() for i in range(0, len(d), CHUNK)}

    def progress_kept(folder):
        def check(_app_dir):
            if not snapshot or snapshot == all_slices:
                return f"not stopped mid-download ({len(snapshot)} of {len(all_slices)} slices on disk)"
            try:
                state = json.load(open(os.path.join(folder, "tavlo-state.json"), encoding="utf-8"))
            except (OSError, ValueError) as e:
                return f"no state file after the stop: {e}"
            files = state.get("files", {})
            lost = sorted((p, i) for p, i in snapshot
                          if not files.get(p, {}).get("verified")
                          and not (i < len(files.get(p, {}).get("done", [])) and files[p]["done"][i]))
            if lost:
                return f"slices on disk before the stop that the state does not record: {lost}"
            log(f"the state records all {len(snapshot)} slices that were on disk")
            return None
        return check
    run_scenario("close", 96, settings_for(install_close, 1), ["close", wine_path(work)], answer,
                 progress_kept(install_close))

    mark = log_mark()

    def nothing_fetched_again(app_dir):
        problem = installed(install_close)(app_dir)
        if problem:
            return problem
        again = []
        for line in requests_since(mark):
            m = re.match(r"GET /\S+?/files/(\S+) HTTP/\S+ \d+ bytes=(\d+)-", line)
            if m and (m.group(1), int(m.group(2)) // CHUNK) in snapshot:
                again.append(line)
        if again:
            return f"slices recorded before the close were fetched again: {again}"
        log("the next start fetched none of the recorded slices again")
        return None
    run_scenario("resume", 96, settings_for(install_close, 2), ["finish", wine_path(work)], answer,
                 nothing_fetched_again)

    install_ended = os.path.join(work, "install-end-session")
    if "end-session" in args.scenarios:
        current["install"] = install_ended
        snapshot.clear()
    run_scenario("end-session", 96, settings_for(install_ended, 1), ["end-session", wine_path(work)], answer,
                 progress_kept(install_ended))

    # The slow scenario: files come from the fault server, 1 KiB every 250 ms, and one is missing.
    if "retry-slow" in args.scenarios:
        slow = {"bin/game.exe": game["bin/game.exe"], "data/slow.pak": os.urandom(CHUNK),
                "data/missing.pak": os.urandom(1000)}
        base_path = os.path.relpath(content, os.path.join(work, "content"))
        publish(content, slow, content_base=f"http://127.0.0.1:{fault_port}/trickle/1024/250/{base_path}/files")
        os.remove(os.path.join(content, "files", "data", "missing.pak"))
    install_slow = os.path.join(work, "install-slow")
    run_scenario("retry-slow", 96, settings_for(install_slow, 2), ["retry-slow", wine_path(work)], answer,
                 lambda _app_dir: None)

    shots = sorted(n for n in os.listdir(work) if n.endswith(".png"))
    log("screenshots: " + ", ".join(os.path.join(work, n) for n in shots))
    if failures:
        for f in failures:
            log("FAILED " + f)
        return 1
    log("all scenarios passed")
    return 0


if __name__ == "__main__":
    ARGS = parse_args()
    try:
        sys.exit(main(ARGS))
    finally:
        # Whatever happened, leave no Wine process of ours behind.
        subprocess.run([WINESERVER, "-k"], env=wine_env(ARGS.prefix), stderr=subprocess.DEVNULL)
