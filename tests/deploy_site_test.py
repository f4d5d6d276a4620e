#!/usr/bin/env python3
"""deploy/nginx/tavlo-content.conf as shipped, on loopback ports with the test CA: a release is
served the moment its files are renamed into place, each descriptor beside its own signature and
the objects it names."""
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.realpath(__file__))
SITE = os.path.join(HERE, "..", "deploy", "nginx", "tavlo-content.conf")
MAKE_TEST_CA = os.path.join(HERE, "servers", "make-test-ca")
SKIPPED = 77  # ctest's SKIP_RETURN_CODE for this test

WRAPPER = """\
daemon off;
master_process on;
worker_processes 1;
{user}
pid {root}/nginx.pid;
error_log {root}/nginx-error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {root}/tmp;
  proxy_temp_path {root}/tmp;
  fastcgi_temp_path {root}/tmp;
  uwsgi_temp_path {root}/tmp;
  scgi_temp_path {root}/tmp;
  include {root}/site.conf;
}}
"""


def find_program(name):
    return shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def free_ports(count):
    socks = [socket.socket() for _ in range(count)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def site_for_test(root, certs, http, https):
    """The shipped site with only its addresses, folder and certificate changed."""
    with open(SITE) as f:
        site = f.read()
    changes = [
        ("    listen 80;\n    listen [::]:80;\n", "    listen 127.0.0.1:%d;\n" % http),
        ("    listen 443 ssl http2;\n    listen [::]:443 ssl http2;\n", "    listen 127.0.0.1:%d ssl http2;\n" % https),
        ("root /srv/corvane/www;", "root %s/www;" % root),
        ("/etc/letsencrypt/live/updates.corvane.example/fullchain.pem", certs + "/localhost.pem"),
        ("/etc/letsencrypt/live/updates.corvane.example/privkey.pem", certs + "/localhost.key"),
    ]
    for old, new in changes:
        if old not in site:
            sys.exit("deploy_site_test: the site no longer holds %r; update the test" % old)
        site = site.replace(old, new)
    return site


def publish(www, release, names):
    """Each file written beside its place and renamed over it, as tavlo publish and rsync do."""
    for name in names:
        path = os.path.join(www, "tavlo", name)
        with open(path + ".tmp", "w") as f:
            f.write("%s of release %d" % (name, release))
        os.replace(path + ".tmp", path)


def main():
    nginx = find_program("nginx")
    if not nginx or not find_program("openssl"):
        print("deploy_site_test: needs nginx and openssl")
        # TAVLO_TEST_REQUIRE_SERVERS=1 (scripts/test): a missing server fails instead.
        return 1 if os.environ.get("TAVLO_TEST_REQUIRE_SERVERS") == "1" else SKIPPED
    root = tempfile.mkdtemp(prefix="tavlo-deploy-")
    proc = None
    try:
        certs = os.path.join(root, "certs")
        subprocess.run([MAKE_TEST_CA, certs], check=True)
        os.makedirs(os.path.join(root, "tmp"))
        os.makedirs(os.path.join(root, "www", "tavlo"))
        conf = os.path.join(root, "nginx.conf")
        log = os.path.join(root, "nginx-error.log")
        for _ in range(10):
            http, https = free_ports(2)
            with open(os.path.join(root, "site.conf"), "w") as f:
                f.write(site_for_test(root, certs, http, https))
            with open(conf, "w") as f:
                f.write(WRAPPER.format(root=root, user="user root;" if os.geteuid() == 0 else ""))
            proc = subprocess.Popen([nginx, "-p", root, "-c", conf, "-e", log], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
            deadline = time.monotonic() + 20
            while proc.poll() is None and time.monotonic() < deadline and not (listening(http) and listening(https)):
                time.sleep(0.02)
            if proc.poll() is None and listening(https):
                break
            proc.kill()
            proc.wait()
            proc = None
            with open(log) as f:
                text = f.read()
            if "Address already in use" not in text:
                sys.exit("deploy_site_test: nginx did not start with the site:\n" + text)
        if proc is None:
            sys.exit("deploy_site_test: no free ports")

        context = ssl.create_default_context(cafile=os.path.join(certs, "ca.pem"))

        def get(name):
            url = "https://localhost:%d/tavlo/%s" % (https, name)
            with urllib.request.urlopen(url, context=context, timeout=10) as r:
                return r.read().decode()

        # The descriptors, their signatures, and an object under the reused content base.
        names = ["manifest.json.gz", "manifest.json.gz.sig", "launcher.json", "launcher.json.sig", "static/data/a.pak"]
        os.makedirs(os.path.join(root, "www", "tavlo", "static", "data"))
        failures = []
        for release in (1, 2, 3):
            publish(os.path.join(root, "www"), release, names)
            for name in names:
                got = get(name)
                if got != "%s of release %d" % (name, release):
                    failures.append("release %d: /tavlo/%s served %r" % (release, name, got))
        for line in failures:
            print(line)
        return 1 if failures else 0
    finally:
        if proc is not None:
            proc.send_signal(signal.SIGQUIT)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
