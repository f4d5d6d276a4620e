"""A chaos HTTP/1.1 server for the torture test: serves a folder with byte ranges and, at
random per request, answers the way a broken network or CDN would.

Faults (each request draws at most one, with probability `rate`, among the enabled kinds):

  drop    headers promise the range, part of the body is sent, the connection is closed
  short   Content-Length honest but shorter than the range; the body ends cleanly
  long    one or more bytes beyond the range (Content-Length honest)
  flip    the range's length, with one to three bits flipped inside it
  500     status 500
  503     status 503
  stall   a pause of 0.1 to 1 s before the answer or inside the body, then the real bytes

Real bytes otherwise (206 with Content-Range for "bytes=a-b", 200 for the whole object).
The random source is seeded; with several client connections the order in which requests
draw from it depends on thread timing, so a seed fixes the mix and rate, not each answer.
"""

import http.server
import os
import random
import re
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

KINDS = ("drop", "short", "long", "flip", "500", "503", "stall")


class ChaosServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, root, address=("127.0.0.1", 0)):
        self.root = os.path.realpath(root)
        self.lock = threading.Lock()
        self.rng = random.Random(0)
        self.rate = 0.0
        self.kinds = ()
        self.manifest_rate_factor = 0.25  # the manifest is one request per run; spare it a little
        self.served = {k: 0 for k in KINDS}
        self.requests = 0
        super().__init__(address, Handler)

    @property
    def port(self):
        return self.server_address[1]

    def configure(self, seed, rate, kinds):
        with self.lock:
            self.rng = random.Random(seed)
            self.rate = rate
            self.kinds = tuple(kinds)

    def counts(self):
        with self.lock:
            return dict(self.served), self.requests

    def draw(self, is_manifest):
        """The fault for one request, or None, and a private random source for its details."""
        with self.lock:
            self.requests += 1
            rate = self.rate * (self.manifest_rate_factor if is_manifest else 1.0)
            fault = None
            if self.kinds and self.rng.random() < rate:
                fault = self.rng.choice(self.kinds)
                self.served[fault] += 1
            return fault, random.Random(self.rng.getrandbits(64))

    def handle_error(self, request, client_address):
        # Clients killed mid-transfer and connections dropped on purpose are no error.
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError, OSError)):
            return
        super().handle_error(request, client_address)

    def stop(self):
        self.shutdown()
        self.server_close()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "tavlo-chaos-server"

    def log_message(self, *args):
        pass

    def send_plain(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        raw = self.path.split("?", 1)[0]
        parts = [urllib.parse.unquote(p, errors="surrogateescape") for p in raw.split("/") if p]
        if not parts or any(p in (".", "..") for p in parts):
            return self.send_plain(404)
        path = os.path.join(self.server.root, *parts)
        try:
            size = os.path.getsize(path)
        except OSError:
            return self.send_plain(404)
        if not os.path.isfile(path):
            return self.send_plain(404)

        status, start, last = 200, 0, size - 1
        value = self.headers.get("Range")
        if value is not None:
            m = re.fullmatch(r"bytes=(\d+)-(\d*)", value.strip())
            if not m:
                return self.send_plain(416)
            start = int(m.group(1))
            last = min(int(m.group(2)) if m.group(2) else size - 1, size - 1)
            if start > last:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
        with open(path, "rb") as f:
            f.seek(start)
            body = f.read(last - start + 1)

        fault, rng = self.server.draw(parts[-1] == "manifest.json.gz")
        if fault in ("500", "503"):
            return self.send_plain(int(fault), b"chaos\n")
        if fault == "stall" and rng.random() < 0.5:
            time.sleep(rng.uniform(0.1, 1.0))
        if fault == "flip" and body:
            b = bytearray(body)
            for _ in range(rng.randint(1, 3)):
                b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
            body = bytes(b)
        promised = len(body)
        if fault == "long":
            body += rng.randbytes(rng.choice((1, 1, 2, 17, 4096)))
        if fault == "short" and body:
            body = body[:rng.randrange(len(body))]

        self.send_response(status)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, last, size))
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(promised if fault == "drop" else len(body)))
        self.end_headers()
        if fault == "drop":
            self.wfile.write(body[:rng.randrange(len(body))] if body else b"")
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if fault == "stall":
            cut = rng.randrange(len(body) + 1)
            self.wfile.write(body[:cut])
            self.wfile.flush()
            time.sleep(rng.uniform(0.1, 1.0))
            body = body[cut:]
        self.wfile.write(body)
        self.wfile.flush()


def start(root):
    server = ChaosServer(root)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


if __name__ == "__main__":
    # chaos_server.py ROOT RATE [KIND...]: serve ROOT on a free port until interrupted.
    s = start(sys.argv[1])
    s.configure(int(time.time()), float(sys.argv[2]) if len(sys.argv) > 2 else 0.1, sys.argv[3:] or KINDS)
    print("http://127.0.0.1:%d/" % s.port, flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        s.stop()
