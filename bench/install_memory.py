#!/usr/bin/env python3
"""Peak memory of `tavlo install` on the largest manifests the limits accept, in three shapes:

  chunks   one file with as many chunk hashes (chunk_size 1) as fit in the inflated-JSON limit
  files    as many files as fit
  product  a product name of 250 MB (refused: the name's limit), and one at the limit

Content is all zero bytes, served by a small range server of this script's own, so every
hash is known without reading anything. Each install runs until it ends or for --seconds,
while its peak resident size (VmHWM) is sampled and its wall time taken; the goal is a peak of at most twice the
inflated JSON and at most 600 MiB.

With --nginx the content is served by nginx instead (every object path answers with one
file of zero bytes), fast enough for an install of millions of files to run to its end.

Usage: bench/install_memory.py TAVLO [--json-bytes N] [--seconds S] [--nginx] [--shape NAME ...]
"""
import argparse
import gzip
import http.server
import os
import shutil
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

JSON_LIMIT = 256 * 1024 * 1024
MIB = 1024 * 1024


def b3(data):
    return "b3:" + subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True).stdout.decode().strip()


def zero_hash(n):
    """The hash of n zero bytes (b3sum reading from /dev/zero)."""
    out = subprocess.run(f"head -c {n} /dev/zero | b3sum --no-names", shell=True, capture_output=True, check=True)
    return "b3:" + out.stdout.decode().strip()


HEAD = ('{{"schema":2,"product":"{product}","generated_at":"bench","chunk_size":{chunk},"chunk_threshold":0,'
        '"launch_target":"f","total_bytes":{total},"file_count":{count},"files":[')


def shape_chunks(budget):
    one = zero_hash(1)
    unit = len(one) + 3
    n = (budget - 400) // unit
    head = HEAD.format(product="Bench", chunk=1, total=n, count=1)
    head += '{"path":"f","size":%d,"hash":"%s","chunks":[' % (n, zero_hash(n))
    body = ",".join(['"%s"' % one] * n)
    return (head + body + "]}]}").encode()


def shape_files(budget):
    h = zero_hash(1)
    entry = '{"path":"%07d","size":1,"hash":"' + h + '"}'
    n = (budget - 400) // (len(entry % 0) + 1)
    head = HEAD.format(product="Bench", chunk=4 * MIB, total=n, count=n).replace('"launch_target":"f"', '"launch_target":"0000000"')
    return (head + ",".join(entry % i for i in range(n)) + "]}").encode()


def shape_product(budget, length):
    h = zero_hash(1)
    head = HEAD.format(product="P" * length, chunk=4 * MIB, total=1, count=1)
    return (head + '{"path":"f","size":1,"hash":"%s"}]}' % h).encode()


class ZeroServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def handler(manifest_gz, size):
    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            if self.path.endswith("/manifest.json.gz"):
                body, status, extra = manifest_gz, 200, []
            elif "/static/" in self.path:
                r = self.headers.get("Range", "bytes=0-0")[6:].split("-")
                a, b = int(r[0]), int(r[1])
                body, status = bytes(b - a + 1), 206
                extra = [("Content-Range", "bytes %d-%d/%d" % (a, b, size))]
            else:
                body, status, extra = b"", 404, []
            self.send_response(status)
            for k, v in extra:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
    return H


class PythonServer:
    def __init__(self, manifest_gz, size, work):
        self.srv = ZeroServer(("127.0.0.1", 0), handler(manifest_gz, size))
        self.port = self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def stop(self):
        self.srv.shutdown()


class NginxServer:
    """nginx on loopback: the manifest, and one file of size zero bytes for every object path."""

    def __init__(self, manifest_gz, size, work):
        www = os.path.join(work, "www")
        os.makedirs(os.path.join(www, "c"), exist_ok=True)
        with open(os.path.join(www, "c", "manifest.json.gz"), "wb") as f:
            f.write(manifest_gz)
        with open(os.path.join(www, "zero"), "wb") as f:
            f.truncate(size)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("user root; worker_processes 1; daemon off; pid %s/nginx.pid; error_log %s/error.log;\n"
                    "events {}\nhttp { access_log off; keepalive_requests 100000;\n"
                    "  server { listen 127.0.0.1:%d; root %s;\n"
                    "    location /c/static/ { try_files /zero =404; } } }\n" % (work, work, self.port, www))
        self.proc = subprocess.Popen(["nginx", "-e", os.path.join(work, "error.log"), "-p", work, "-c", conf])
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def measure(tavlo, json_doc, size, seconds, work, server_kind):
    gz = gzip.compress(json_doc, 9)
    srv = server_kind(gz, size, work)
    install = os.path.join(work, "install")
    shutil.rmtree(install, ignore_errors=True)
    p = subprocess.Popen([tavlo, "install", "--base", "http://127.0.0.1:%d/c" % srv.port, install],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    peak, start = 0, time.time()
    out = [b"", b""]
    readers = [threading.Thread(target=lambda i=i, s=s: out.__setitem__(i, s.read()), daemon=True)
               for i, s in enumerate((p.stdout, p.stderr))]
    for t in readers:
        t.start()
    while p.poll() is None and time.time() - start < seconds:
        try:
            for line in open("/proc/%d/status" % p.pid):
                if line.startswith("VmHWM:"):
                    peak = max(peak, int(line.split()[1]) * 1024)
        except OSError:
            pass
        time.sleep(0.05)
    ended = p.poll() is not None
    wall = time.time() - start
    if not ended:
        p.kill()
    p.wait()
    for t in readers:
        t.join()
    srv.stop()
    shutil.rmtree(install, ignore_errors=True)
    return len(gz), peak, wall, ended, p.returncode, len(out[0]) + len(out[1]), out[1][-200:].decode(errors="replace")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tavlo")
    ap.add_argument("--json-bytes", type=int, default=JSON_LIMIT)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--nginx", action="store_true")
    ap.add_argument("--shape", action="append", choices=["chunks", "files", "product", "product-limit"])
    a = ap.parse_args()
    shapes = a.shape or ["chunks", "files", "product", "product-limit"]
    work = tempfile.mkdtemp(prefix="tavlo-install-memory.", dir="/var/tmp")
    try:
        for shape in shapes:
            doc = {"chunks": lambda: shape_chunks(a.json_bytes), "files": lambda: shape_files(a.json_bytes),
                   "product": lambda: shape_product(a.json_bytes, 250 * 1000 * 1000),
                   "product-limit": lambda: shape_product(a.json_bytes, 1024)}[shape]()
            size = (a.json_bytes - 400) // (len(zero_hash(1)) + 3) if shape == "chunks" else 1
            gz, peak, wall, ended, rc, printed, tail = measure(a.tavlo, doc, size, a.seconds, work,
                                                                   NginxServer if a.nginx else PythonServer)
            goal = min(2 * len(doc), 600 * MIB)
            print(f"{shape:14} json {len(doc) / MIB:8.1f} MiB  gzip {gz:>9} B  peak {peak / MIB:8.1f} MiB  "
                  f"goal <= {goal / MIB:6.1f} MiB {'ok' if peak <= goal else 'OVER'}  "
                  f"{'rc ' + str(rc) if ended else 'stopped after the time limit'} after {wall:.1f} s  terminal {printed} B")
            if ended and rc != 0:
                print("   " + tail.strip().splitlines()[-1] if tail.strip() else "")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
