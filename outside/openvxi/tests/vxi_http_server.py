#!/usr/bin/env python3
"""HTTP peer for the interpreter library tests, on 127.0.0.1 and a free port.

Prints "PORT <n>" on its first line, then serves until its standard input
closes. Every request line ("GET /path?query") is appended to the log file
given by --log before the answer goes out, so a client that has its answer
can read the line; with --bodies each POST body is kept as a file. Files are served from --root; the paths below are built in.
"""
import argparse
import hashlib
import http.server
import os
import sys
import threading
import time
import urllib.parse
from email.utils import formatdate

counts = {}
counts_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def note(self):
        with counts_lock:
            path = self.path.split("?")[0]
            counts[path] = counts.get(path, 0) + 1
            if self.server.log_path:
                cond = self.headers.get("If-None-Match") or self.headers.get("If-Modified-Since")
                with open(self.server.log_path, "a") as f:
                    f.write(f"{self.command} {self.path}{' conditional' if cond else ''}\n")

    def body_in(self):
        n = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(n) if n else b""

    def answer(self, code, body=b"", ctype="text/plain", headers=(), length=True):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        for k, v in headers:
            self.send_header(k, v)
        if length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command != "HEAD" and code != 304:
            try:
                self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True  # the client had enough (a body over its limit)

    def do_POST(self):
        self.note()
        data = self.body_in()
        if self.server.bodies:
            with counts_lock:
                self.server.posted += 1
                name = os.path.join(self.server.bodies, "post-%d" % self.server.posted)
            with open(name + ".type", "w") as f:
                f.write(self.headers.get("Content-Type", ""))
            with open(name + ".bin", "wb") as f:
                f.write(data)
        path = urllib.parse.urlparse(self.path).path
        if path.startswith("/echo"):
            text = ("CT " + self.headers.get("Content-Type", "") + "\n").encode() + data
            self.answer(200, text)
            return
        if path.startswith("/submit"):
            self.answer(200, self.submitted("post " + self.headers.get("Content-Type", "").split(";")[0] +
                                            " " + str(len(data)) + " bytes"),
                        "application/voicexml+xml", [("Cache-Control", "no-store")])
            return
        self.answer(404, b"no")

    def do_GET(self):
        self.note()
        u = urllib.parse.urlparse(self.path)
        path, query = u.path, urllib.parse.parse_qs(u.query)
        if path.startswith("/status/"):
            code = int(path.split("/")[2])
            self.answer(code, f"status {code}".encode())
        elif path == "/redirect":
            self.answer(302, b"", headers=[("Location", "/hello.txt")])
        elif path == "/hello.txt":
            self.answer(200, b"hello", headers=[("Cache-Control", "no-store")])
        elif path == "/nolen":
            self.answer(200, b"x" * 5000, length=False)
        elif path == "/slow":
            time.sleep(float(query.get("s", ["3"])[0]))
            self.answer(200, b"late")
        elif path == "/setcookie":
            self.answer(200, b"set", headers=[("Set-Cookie", "sid=abc123; Path=/")])
        elif path == "/getcookie":
            self.answer(200, self.headers.get("Cookie", "").encode())
        elif path == "/echo":
            self.answer(200, ("Q " + u.query).encode(), headers=[("Cache-Control", "no-store")])
        elif path == "/submit":
            self.answer(200, self.submitted("get " + u.query), "application/voicexml+xml",
                        [("Cache-Control", "no-store")])
        elif path.startswith("/cache/"):
            self.cached(path.split("/")[2], query)
        else:
            self.serve_file(path)

    def submitted(self, what):
        what = what.replace("&", "&amp;").replace("'", "&apos;").replace("<", "&lt;")
        return ("<?xml version='1.0'?><vxml version='2.1' xmlns='http://www.w3.org/2001/vxml'>"
                "<form><block><exit expr=\"'" + what + "'\"/></block></form></vxml>").encode()

    def cached(self, kind, query):
        body = ("body of " + kind + " " + query.get("size", ["0"])[0]).encode()
        size = int(query.get("size", ["0"])[0])
        if size:
            body = b"z" * size
        etag = '"' + hashlib.md5(body).hexdigest() + '"'
        lm = "Sat, 01 Jan 2022 00:00:00 GMT"
        hdrs = {
            "maxage": [("Cache-Control", "max-age=3600")],
            "expires": [("Expires", formatdate(time.time() + 3600, usegmt=True)),
                        ("Date", formatdate(time.time(), usegmt=True))],
            "aged": [("Cache-Control", "max-age=50"), ("Age", "100"), ("ETag", etag)],
            "nocache": [("Cache-Control", "no-cache"), ("ETag", etag)],
            "etag": [("ETag", etag)],
            "lastmod": [("Last-Modified", lm)],
            "nostore": [("Cache-Control", "no-store, max-age=3600")],
            "none": [],
        }[kind]
        inm = self.headers.get("If-None-Match")
        ims = self.headers.get("If-Modified-Since")
        if (inm and inm == etag) or (kind == "lastmod" and ims == lm):
            self.answer(304, b"", headers=hdrs)
            return
        self.answer(200, body, headers=hdrs)

    def serve_file(self, path):
        root = self.server.root
        full = os.path.normpath(os.path.join(root, path.lstrip("/")))
        if not root or not full.startswith(os.path.abspath(root)) or not os.path.isfile(full):
            self.answer(404, b"not found")
            return
        with open(full, "rb") as f:
            data = f.read()
        ctype = "application/voicexml+xml" if full.endswith(".vxml") else "text/plain"
        stat = os.stat(full)
        etag = '"%x-%x"' % (int(stat.st_mtime), stat.st_size)
        hdrs = [("ETag", etag), ("Cache-Control", self.server.file_cc)] if self.server.file_cc else [("ETag", etag)]
        if self.headers.get("If-None-Match") == etag:
            self.answer(304, b"", ctype, hdrs)
            return
        self.answer(200, data, ctype, hdrs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default="")
    ap.add_argument("--log", default="")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--file-cache-control", default="")
    ap.add_argument("--bodies", default="", help="keep each POST body as post-<n>.bin (and .type) in this folder")
    a = ap.parse_args()
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    srv.daemon_threads = True
    srv.root = os.path.abspath(a.root) if a.root else ""
    srv.log_path = a.log
    srv.file_cc = a.file_cache_control
    srv.bodies = a.bodies
    srv.posted = 0
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print("PORT", srv.server_address[1], flush=True)
    sys.stdin.read()  # until the test closes our input
    srv.shutdown()


if __name__ == "__main__":
    main()
