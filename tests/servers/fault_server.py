"""A fault-injecting HTTP/1.1 server for the tests: it answers what nginx never would.

Every request is scripted by its URL path, /MODE[/ARG]/FILE, where FILE names a file below
the content folder (the tests write it there) and the byte range is the one asked for:

  /ok/FILE                    ranges honoured (206 + Content-Range), whole file without Range
  /ignore-range/FILE          200 with the whole file, whatever the Range
  /content-range/HEX/FILE     206 with the range's bytes and Content-Range set to the bytes of
                              HEX (hex digits), sent as they are
  /no-content-range/FILE      206 with the range's bytes and no Content-Range
  /short/N/FILE               206, correct Content-Range, N bytes fewer sent, Content-Length honest
  /short-close/N/FILE         the same without Content-Length, ended by closing the connection
  /cut/N/FILE                 206 promising the whole range, closing the connection N bytes early
  /long/N/FILE                206, correct Content-Range, N bytes more sent (Content-Length honest)
  /status/CODE/FILE           status CODE with FILE's bytes as the body
  /flaky/N/FILE               the first N requests for each byte range of FILE get 503, later
                              ones are answered as /ok/FILE
  /silent/ANY                 reads the request and never answers
  /trickle/N/MS/FILE          the range (206 + Content-Range; 200 and the whole file without
                              Range), Content-Length honest, sent N bytes at a time with MS
                              milliseconds between sends
  /redirect/K/FILE            K redirects (302), then /ok/FILE
  /redirect-loop/K            redirects forever
  /moved/CODE/REST            status CODE (301, 302, 307, 308...) with Location /REST
  /moved-host/CODE/HOST/REST  status CODE with Location http://HOST:PORT/REST (this server's
                              port under another name: another origin)
  /__requests                 every request head received so far, as received, each followed
                              by an empty line (test paths are unique, so tests filter)
  /__stats                    "COUNT PATH" per path requested
  /__peers                    "PORT PATH" per request: the client's port tells connections apart

Path segments are percent-decoded, so the object paths of the client's url_for work as FILE.
"""

import http.server
import os
import re
import select
import socket
import socketserver
import sys
import threading
import urllib.parse


class FaultServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, content_dir, address=("127.0.0.1", 0)):
        self.content_dir = os.path.realpath(content_dir)
        self.lock = threading.Lock()
        self.requests = []
        self.counts = {}
        self.peers = []
        self.flaky = {}
        self.stopping = threading.Event()
        super().__init__(address, Handler)

    @property
    def port(self):
        return self.server_address[1]

    def record(self, head, path, port):
        with self.lock:
            self.requests.append(head)
            self.counts[path] = self.counts.get(path, 0) + 1
            self.peers.append((port, path))

    def handle_error(self, request, client_address):
        # A client that leaves early (as the tests' clients do on purpose) is no error.
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)

    def stop(self):
        self.stopping.set()
        self.shutdown()
        self.server_close()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "tavlo-fault-server"

    def log_message(self, *args):
        pass

    # --- helpers ---------------------------------------------------------------------------

    def file_bytes(self, parts):
        rel = "/".join(parts)
        if not parts or any(p in ("", ".", "..") for p in parts):
            return None
        path = os.path.join(self.server.content_dir, *parts)
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def asked_range(self, size):
        """(start, last) of a "bytes=a-b" Range header, clipped to size; None without one."""
        value = self.headers.get("Range")
        if value is None:
            return None
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", value.strip())
        if not m:
            return "bad"
        start = int(m.group(1))
        last = int(m.group(2)) if m.group(2) else size - 1
        last = min(last, size - 1)
        if start > last:
            return "bad"
        return start, last

    def answer(self, status, body=b"", headers=(), length=True):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def not_found(self):
        self.answer(404, b"no such test object\n", [("Content-Type", "text/plain")])

    def slice_of(self, data):
        """The asked range of data as (start, last, bytes), or None after answering 416."""
        r = self.asked_range(len(data))
        if r is None:
            return 0, len(data) - 1, data
        if r == "bad":
            self.answer(416, b"", [("Content-Range", "bytes */%d" % len(data))])
            return None
        start, last = r
        return start, last, data[start:last + 1]

    def content_range(self, start, last, total):
        return ("Content-Range", "bytes %d-%d/%d" % (start, last, total))

    # --- dispatch --------------------------------------------------------------------------

    def do_GET(self):
        raw_path = self.path.split("?", 1)[0]
        head = "%s %s\n" % (self.command, self.path) + "".join(
            "%s: %s\n" % (k, v) for k, v in self.headers.items())
        self.server.record(head, raw_path, self.client_address[1])
        parts = [urllib.parse.unquote(p, errors="surrogateescape") for p in raw_path.split("/") if p]
        if not parts:
            return self.not_found()
        mode, rest = parts[0], parts[1:]
        if mode == "__requests":
            handler = self.report_requests
        elif mode == "__stats":
            handler = self.report_stats
        elif mode == "__peers":
            handler = self.report_peers
        elif re.fullmatch(r"[a-z]+(-[a-z]+)*", mode):
            handler = getattr(self, "mode_" + mode.replace("-", "_"), None)
        else:
            handler = None
        if handler is None:
            return self.not_found()
        try:
            handler(rest)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def report_requests(self, _rest):
        with self.server.lock:
            text = "".join(h + "\n" for h in self.server.requests)
        self.answer(200, text.encode("utf-8", "surrogateescape"), [("Content-Type", "text/plain")])

    def report_stats(self, _rest):
        with self.server.lock:
            text = "".join("%d %s\n" % (n, p) for p, n in sorted(self.server.counts.items()))
        self.answer(200, text.encode("utf-8"), [("Content-Type", "text/plain")])

    def report_peers(self, _rest):
        with self.server.lock:
            text = "".join("%d %s\n" % (port, p) for port, p in self.server.peers)
        self.answer(200, text.encode("utf-8", "surrogateescape"), [("Content-Type", "text/plain")])

    def mode_ok(self, rest):
        data = self.file_bytes(rest)
        if data is None:
            return self.not_found()
        if self.headers.get("Range") is None:
            return self.answer(200, data)
        s = self.slice_of(data)
        if s:
            self.answer(206, s[2], [self.content_range(s[0], s[1], len(data))])

    def mode_ignore_range(self, rest):
        data = self.file_bytes(rest)
        if data is None:
            return self.not_found()
        self.answer(200, data)

    def mode_content_range(self, rest):
        if len(rest) < 2:
            return self.not_found()
        data = self.file_bytes(rest[1:])
        if data is None:
            return self.not_found()
        s = self.slice_of(data)
        if s:
            value = bytes.fromhex(rest[0]).decode("latin-1")
            self.answer(206, s[2], [("Content-Range", value)])

    def mode_no_content_range(self, rest):
        data = self.file_bytes(rest)
        if data is None:
            return self.not_found()
        s = self.slice_of(data)
        if s:
            self.answer(206, s[2])

    def counted(self, rest):
        """(N, start, last, total, bytes) for the modes /MODE/N/FILE, or None after answering."""
        if len(rest) < 2 or not rest[0].isdigit():
            self.not_found()
            return None
        data = self.file_bytes(rest[1:])
        if data is None:
            self.not_found()
            return None
        s = self.slice_of(data)
        if not s:
            return None
        return int(rest[0]), s[0], s[1], len(data), s[2]

    def mode_short(self, rest):
        c = self.counted(rest)
        if c:
            n, start, last, total, body = c
            self.answer(206, body[:max(0, len(body) - n)], [self.content_range(start, last, total)])

    def mode_short_close(self, rest):
        c = self.counted(rest)
        if c:
            n, start, last, total, body = c
            self.answer(206, body[:max(0, len(body) - n)], [self.content_range(start, last, total)],
                        length=False)

    def mode_cut(self, rest):
        c = self.counted(rest)
        if c:
            n, start, last, total, body = c
            self.send_response(206)
            self.send_header(*self.content_range(start, last, total))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:max(0, len(body) - n)])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)

    def mode_long(self, rest):
        c = self.counted(rest)
        if c:
            n, start, last, total, body = c
            self.answer(206, body + b"X" * n, [self.content_range(start, last, total)])

    def mode_status(self, rest):
        if len(rest) < 2 or not rest[0].isdigit():
            return self.not_found()
        data = self.file_bytes(rest[1:])
        if data is None:
            return self.not_found()
        self.answer(int(rest[0]), data, [("Content-Type", "text/plain")])

    def mode_flaky(self, rest):
        if len(rest) < 2 or not rest[0].isdigit():
            return self.not_found()
        key = (self.path.split("?", 1)[0], self.headers.get("Range"))
        with self.server.lock:
            seen = self.server.flaky.get(key, 0)
            self.server.flaky[key] = seen + 1
        if seen < int(rest[0]):
            return self.answer(503, b"try again\n", [("Content-Type", "text/plain")])
        self.mode_ok(rest[1:])

    def mode_silent(self, _rest):
        # Holds the connection open without a word until the client leaves or we stop.
        self.close_connection = True
        while not self.server.stopping.is_set():
            readable, _, _ = select.select([self.connection], [], [], 0.2)
            if readable:
                try:
                    if not self.connection.recv(65536):
                        return
                except OSError:
                    return

    def mode_trickle(self, rest):
        if len(rest) < 3 or not rest[0].isdigit() or not rest[1].isdigit() or int(rest[0]) == 0:
            return self.not_found()
        step, pause = int(rest[0]), int(rest[1]) / 1000
        data = self.file_bytes(rest[2:])
        if data is None:
            return self.not_found()
        s = self.slice_of(data)
        if not s:
            return
        ranged = self.headers.get("Range") is not None
        self.send_response(206 if ranged else 200)
        if ranged:
            self.send_header(*self.content_range(s[0], s[1], len(data)))
        self.send_header("Content-Length", str(len(s[2])))
        self.end_headers()
        self.wfile.flush()
        for i in range(0, len(s[2]), step):
            if self.server.stopping.wait(pause):
                self.close_connection = True
                break
            self.wfile.write(s[2][i:i + step])
            self.wfile.flush()

    def mode_redirect(self, rest):
        if len(rest) < 2 or not rest[0].isdigit():
            return self.not_found()
        k = int(rest[0])
        if k == 0:
            return self.mode_ok(rest[1:])
        tail = "/".join(urllib.parse.quote(p, safe="", errors="surrogateescape") for p in rest[1:])
        target = "/redirect/%d/%s" % (k - 1, tail) if k > 1 else "/ok/" + tail
        self.answer(302, b"", [("Location", target)])

    def mode_moved(self, rest):
        if len(rest) < 2 or not rest[0].isdigit():
            return self.not_found()
        self.answer(int(rest[0]), b"", [("Location", "/" + self.quoted(rest[1:]))])

    def mode_moved_host(self, rest):
        if len(rest) < 3 or not rest[0].isdigit():
            return self.not_found()
        target = "http://%s:%d/%s" % (rest[1], self.server.port, self.quoted(rest[2:]))
        self.answer(int(rest[0]), b"", [("Location", target)])

    @staticmethod
    def quoted(parts):
        return "/".join(urllib.parse.quote(p, safe="", errors="surrogateescape") for p in parts)

    def mode_redirect_loop(self, rest):
        k = int(rest[0]) if rest and rest[0].isdigit() else 0
        self.answer(302, b"", [("Location", "/redirect-loop/%d" % (k + 1))])


def start(content_dir):
    """Starts a fault server on a free loopback port, serving on a daemon thread."""
    server = FaultServer(content_dir)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    return server
