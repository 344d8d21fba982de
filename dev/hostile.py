#!/usr/bin/env python3
"""A black-box attack on the suite's listeners, on loopback only: an answering
engine (brox with lom_class over callwire: SIP over UDP and TCP, the HTTP
status server, the engine message port), the MRCP simulator (version 1,
RTSP), vxirun (fed mutated pages by a local web server) and the VoiceXML
launcher of a wellhost. Outside CI.

  dev/hostile.py BINDIR [--count N] [--seed S] [--rounds R]

BINDIR holds brox, lom_class.so, callwire.so, mediawire.so, mrcp, vxirun and
wellhost (a normal, optimised build: build/release/bin). Each listener gets N mutated
valid messages (default 3000) and clients that stop reading, reset their
connection or half-close it; the length-framed ones also get clients that send
the largest head of lines without a colon and then trickle a body (a SIP
OPTIONS over TCP with a folded Content-Length must be answered too). After
every 100 messages a liveness probe must be answered within 1 s (SIP OPTIONS
over UDP and TCP, HTTP GET, RTSP DESCRIBE). The launcher gets more idle
connections than it holds, mutated and overlong lines, a silent connection and
a spell without descriptors. At the end every
process must still run and its memory must be back within 10% of what it was
after the warm-up. Pages served to vxirun also reach for a file of the host
(audio, grammars, documents, scripts, xml:base, rooted paths: none may get
it) and go to themselves without input (each run ends, 101 fetches at
most). With --rounds R the whole attack runs R times on the same processes
(memory after each round, with its peak so far; the verdict takes the
last). Prints one line per listener and a verdict; exit 1 on any failure.
"""
import argparse
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import http.server

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(HERE, "lib"))
from mrcp_simulator import MrcpSimulator  # noqa: E402
PORTS = ["2147483647", "2147483646", "65536", "-1", "0", "99999999999", "", "12x"]


def free_port(kind=socket.SOCK_STREAM):
    out = subprocess.run([sys.executable, os.path.join(HERE, "free_port.py"), "sip"], capture_output=True, text=True)
    return int(out.stdout.split()[0])


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class PeakWatch:
    """The largest resident size of each process, sampled five times a second."""

    def __init__(self, pids):
        self.pids = pids
        self.peaks = {name: 0 for name in pids}
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while not self.done.wait(0.2):
            for name, pid in self.pids.items():
                try:
                    self.peaks[name] = max(self.peaks[name], rss_kb(pid))
                except OSError:
                    pass

    def peak(self, name):
        return self.peaks[name]

    def stop(self):
        self.done.set()
        self.thread.join()


# ---------------------------------------------------------------- mutation

def mutate(rnd, data):
    data = bytearray(data)
    for _ in range(rnd.randint(1, 4)):
        kind = rnd.randrange(9)
        if not data:
            data = bytearray(b"\r\n")
        at = rnd.randrange(len(data))
        if kind == 0:
            data[at] = rnd.randrange(256)
        elif kind == 1:
            del data[at:at + rnd.randint(1, 40)]
        elif kind == 2:
            data[at:at] = bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 40)))
        elif kind == 3:  # a number of the message replaced by a hostile one
            digits = [i for i in range(len(data)) if 48 <= data[i] <= 57]
            if digits:
                i = rnd.choice(digits)
                j = i
                while j < len(data) and 48 <= data[j] <= 57:
                    j += 1
                data[i:j] = rnd.choice(PORTS).encode()
        elif kind == 4:  # a line doubled
            end = data.find(b"\r\n", at)
            start = data.rfind(b"\r\n", 0, at) + 2
            if end > start:
                data[end:end] = b"\r\n" + data[start:end]
        elif kind == 5:
            data = data[:at]
        elif kind == 6:
            data[at:at] = b"A" * rnd.choice([100, 5000, 70000])
        elif kind == 7:
            data = data.replace(b"\r\n", b"\n", rnd.randint(0, 3))
        else:
            data[at:at] = b"\r\nContent-Length: " + rnd.choice(PORTS).encode() + b"\r\n"
    return bytes(data)


# ---------------------------------------------------------------- probes

class Probes:
    def __init__(self):
        self.worst = {}
        self.failures = []

    def note(self, name, seconds, ok):
        self.worst[name] = max(self.worst.get(name, 0.0), seconds)
        if not ok or seconds > 1.0:
            self.failures.append("%s probe %s after %.2f s" % (name, "late" if ok else "unanswered", seconds))

    def sip(self, port, serial):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        me = s.getsockname()[1]
        s.settimeout(1.0)
        call = "probe-%d" % serial
        msg = ("OPTIONS sip:vesk@127.0.0.1:%d SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKp%d\r\n"
               "From: <sip:probe@127.0.0.1>;tag=p\r\nTo: <sip:vesk@127.0.0.1>\r\nCall-ID: %s\r\nCSeq: 1 OPTIONS\r\n"
               "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n" % (port, me, serial, call))
        start = time.monotonic()
        ok = False
        s.sendto(msg.encode(), ("127.0.0.1", port))
        try:
            while not ok:
                data = s.recv(65535)
                ok = call.encode() in data and data.startswith(b"SIP/2.0 200")
        except OSError:
            pass
        self.note("SIP/UDP", time.monotonic() - start, ok)
        s.close()

    def tcp(self, name, port, request, answer):
        start = time.monotonic()
        ok = False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1.0) as s:
                s.sendall(request)
                data = b""
                while answer not in data:
                    piece = s.recv(65536)
                    if not piece:
                        break
                    data += piece
                ok = answer in data
        except OSError:
            pass
        self.note(name, time.monotonic() - start, ok)


# ---------------------------------------------------------------- attacks

def misbehaving_clients(port, seed_message, rnd):
    """Clients that stop reading, reset, half-close: a few of each."""
    keep = []
    for _ in range(3):  # never reads, small receive buffer, keeps sending
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        sent = 0
        try:
            while sent < 4 << 20:
                sent += s.send(seed_message * 50)
        except OSError:
            pass
        keep.append(s)
    for when in range(3):  # reset before, during, after a burst
        s = socket.socket()
        s.connect(("127.0.0.1", port))
        if when > 0:
            try:
                s.sendall(seed_message * 20 + (seed_message[:len(seed_message) // 2] if when == 1 else b""))
            except OSError:
                pass
        if when == 2:
            time.sleep(0.05)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    for _ in range(5):  # half a message, then half-close
        s = socket.socket()
        s.connect(("127.0.0.1", port))
        s.sendall(seed_message[:rnd.randint(1, len(seed_message))])
        s.shutdown(socket.SHUT_WR)
        keep.append(s)
    return keep


def stream_attack(port, seeds, count, rnd, probe):
    clients = []
    for i in range(count):
        if i % 20 == 0:
            for c in clients:
                c.close()
            clients = []
            for _ in range(4):
                try:
                    c = socket.create_connection(("127.0.0.1", port), timeout=2)
                    c.setblocking(False)
                    clients.append(c)
                except OSError:
                    pass
        if clients:
            try:
                rnd.choice(clients).send(mutate(rnd, rnd.choice(seeds)))
            except OSError:
                pass
        if i % 100 == 99:
            probe(i)
    for c in clients:
        c.close()


def datagram_attack(port, seeds, count, rnd, probe):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for i in range(count):
        data = mutate(rnd, rnd.choice(seeds))[:65000]
        try:
            s.sendto(data, ("127.0.0.1", port))
        except OSError:
            pass
        if i % 100 == 99:
            probe(i)
    s.close()


def corpus(folder):
    out = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                out.append(f.read())
    return out


# ---------------------------------------------------------------- framing

def colonless_head(start_line, size, length):
    """A head of about size bytes: the start line, lines without a colon,
    a length line and the empty line."""
    tail = b"Content-Length: %d\r\n\r\n" % length
    lines = b"xxxxxx\r\n" * max(0, (size - len(start_line) - 2 - len(tail)) // 8)
    return start_line + b"\r\n" + lines + tail


def sip_tcp_probe(probes, port, serial, folded=False):
    """OPTIONS over TCP must be answered 200 on its connection within 1 s;
    folded: its Content-Length folded onto the next line (RFC 3261 7.3.1)."""
    name = "SIP/TCP folded" if folded else "SIP/TCP"
    length = b"Content-Length:\r\n 0" if folded else b"Content-Length: 0"
    start = time.monotonic()
    ok = False
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1.0) as s:
            me = s.getsockname()[1]
            s.sendall(b"OPTIONS sip:vesk@127.0.0.1:%d SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:%d;branch=z9hG4bKt%d\r\n"
                      b"From: <sip:probe@127.0.0.1>;tag=t\r\nTo: <sip:vesk@127.0.0.1>\r\nCall-ID: tcp-probe-%d\r\n"
                      b"CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n%s\r\n\r\n" % (port, me, serial, serial, length))
            data = b""
            while b"SIP/2.0 200" not in data:
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
            ok = b"SIP/2.0 200" in data
    except OSError:
        pass
    probes.note(name, time.monotonic() - start, ok)


def trickle_attack(name, port, start_line, head_size, length, connections, seconds, probe):
    """connections clients each send a head of lines without a colon as
    large as the listener takes, then trickle the body a byte per client
    every 50 ms while the probes run (each must be answered within 1 s)."""
    head = colonless_head(start_line, head_size, length)
    clients = []
    for _ in range(connections):
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=5)
            c.sendall(head)
            c.setblocking(False)
            clients.append(c)
        except OSError:
            pass
    end = time.monotonic() + seconds
    serial = 0
    while time.monotonic() < end:
        for c in clients:
            try:
                c.send(b"b")
            except OSError:
                pass
        serial += 1
        if serial % 10 == 0:
            probe(serial)
        time.sleep(0.05)
    for c in clients:
        c.close()
    print("%-9s %d clients with a %d KiB head of lines without a colon, then a body a byte at a time for %d s"
          % (name, len(clients), len(head) // 1024, seconds))


def framing_attacks(sip, http_port, rtsp, probe, probes):
    """The length framing of SIP over TCP, HTTP and RTSP against heads of
    lines without a colon (each read used to measure the whole head again,
    each such line looking for a colon to the end of the buffer), and a
    folded Content-Length over SIP/TCP."""
    def all_probes(i):
        probe(i)
        sip_tcp_probe(probes, sip, i)

    for i in range(3):
        sip_tcp_probe(probes, sip, 900000 + i, folded=True)
    print("SIP/TCP   OPTIONS with a folded Content-Length: answered as over UDP")
    trickle_attack("SIP/TCP", sip, b"INVITE sip:vesk@127.0.0.1 SIP/2.0", 64 * 1024 - 64, 60000, 100, 10, all_probes)
    trickle_attack("HTTP", http_port, b"POST /x HTTP/1.1", 16 * 1024 - 64, 1000000, 100, 10, all_probes)
    trickle_attack("RTSP", rtsp, b"ANNOUNCE rtsp://127.0.0.1/media/synthesizer RTSP/1.0", 4 * 1024 * 1024 - 256, 100,
                   2, 10, all_probes)


# ---------------------------------------------------------------- launcher

def launcher_log_count(folder, text):
    count = 0
    for root, _, files in os.walk(os.path.join(folder, "logs")):
        for name in files:
            try:
                with open(os.path.join(root, name), errors="replace") as f:
                    count += f.read().count(text)
            except OSError:
                pass
    return count


def launcher_line(port, line, timeout=1.0):
    """The launcher's reply to one line on a new connection, and the time it took (None: no reply)."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(line)
            data = b""
            while b"\r\n" not in data:
                piece = s.recv(4096)
                if not piece:
                    break
                data += piece
            return (data.split(b"\r\n")[0] if b"\r\n" in data else None), time.monotonic() - start
    except OSError:
        return None, time.monotonic() - start


def closed_by_peer(s, timeout):
    s.settimeout(timeout)
    try:
        while True:
            if not s.recv(4096):
                return True
    except socket.timeout:
        return False
    except OSError:
        return True


def open_connections(port, count):
    out = []
    for _ in range(count):
        try:
            out.append(socket.create_connection(("127.0.0.1", port), timeout=2))
        except OSError:
            pass
    return out


def launcher_cap(port, folder):
    """300 idle connections: 256 held (one answers a line), the rest closed
    at once with one log line."""
    idle = open_connections(port, 300)
    time.sleep(1)
    held = [s for s in idle if not closed_by_peer(s, 0.001)]
    reply = None
    if held:
        held[0].settimeout(2)
        held[0].sendall(b"status 2\r")
        try:
            reply = held[0].recv(4096)
        except OSError:
            pass
    for s in idle:
        s.close()
    print("launcher  %d idle connections: %d closed at once, a held one answers %r" % (
        len(idle), len(idle) - len(held), reply))
    failures = []
    if len(held) != min(len(idle), 256) or reply != b"2 unhandled\r\n":
        failures.append("launcher: %d of %d connections held (256 expected), a held one answered %r" % (
            len(held), len(idle), reply))
    if launcher_log_count(folder, "the most at once; new ones are closed") != 1:
        failures.append("launcher: the cap's log line is not said once")
    return failures


def launcher_lines(port, count, rnd):
    """Mutated lines, each on a connection of its own, one in 50 followed by
    65 KiB without a line end; a probe line every 100 answered within 1 s."""
    seeds = [c[1:] for c in corpus(os.path.join(ROOT, "dev", "fuzz", "corpus", "vxi_launcher"))]
    failures = []
    worst = 0.0
    for i in range(count):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(mutate(rnd, rnd.choice(seeds or [b"launch 1 page=a.vxml\r"])))
                if i % 50 == 0:
                    s.sendall(b"x" * (65 * 1024))
        except OSError:
            pass
        if i % 100 == 99:
            reply, took = launcher_line(port, b"status %d\r" % i)
            worst = max(worst, took)
            if reply is None or took > 1.0:
                failures.append("launcher: probe %d %s after %.2f s" % (i, "late" if reply else "unanswered", took))
    print("launcher  %d mutated lines, 1 in 50 followed by 65 KiB without a line end: worst answer %.3f s"
          % (count, worst))
    return failures


def launcher_without_descriptors(port, folder, pid):
    """The soft limit of open files just above what wellhost holds, 200
    peers waiting for 10 s: accepting rests (1 to 20 log lines, not
    thousands), and once descriptors are free lines are answered again."""
    import resource
    used = len(os.listdir("/proc/%d/fd" % pid))
    soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (used + 20, hard))
    before = launcher_log_count(folder, "Launcher unable to accept a connection")
    crowd = open_connections(port, 200)
    time.sleep(10)
    lines = launcher_log_count(folder, "Launcher unable to accept a connection") - before
    for s in crowd:
        s.close()
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
    print("launcher  out of descriptors for 10 s with %d waiting peers: %d log lines" % (len(crowd), lines))
    failures = []
    if lines == 0 or lines > 20:
        failures.append("launcher: %d accept failure lines in 10 s (1-20 expected)" % lines)
    deadline = time.monotonic() + 10
    reply = None
    while reply != b"7 unhandled" and time.monotonic() < deadline:
        reply, _ = launcher_line(port, b"status 7\r", timeout=2)
    if reply != b"7 unhandled":
        failures.append("launcher: no answer once descriptors were free again (%r)" % reply)
    return failures


def launcher_attack(bindir, work, count, rnd):
    """The VoiceXML launcher of a wellhost: more idle connections than it
    holds, mutated and overlong lines, a silent connection (closed after
    30 s) and a spell without descriptors. Returns the failures."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    from vxi_calls import Host  # noqa: E402
    port = free_port()
    host = Host(bindir, work, channels=2, vxi="LauncherPort=\"%d\"" % port)
    try:
        reply, _ = launcher_line(port, b"status 1\r")
        if reply != b"1 unhandled":
            return ["launcher: no answer to a first line (%r)" % reply]
        failures = launcher_cap(port, host.folder)
        failures += launcher_lines(port, count, rnd)
        silent = socket.create_connection(("127.0.0.1", port), timeout=2)
        closed = closed_by_peer(silent, 40)
        silent.close()
        print("launcher  a silent connection %s" % ("closed within 40 s" if closed else "STILL OPEN after 40 s"))
        if not closed:
            failures.append("launcher: a silent connection still open after 40 s")
        failures += launcher_without_descriptors(port, host.folder, host.proc.proc.pid)
        if host.proc.proc.poll() is not None:
            failures.append("launcher: wellhost ended")
        return failures
    finally:
        if host.proc.proc.poll() is None:
            host.stop()


# ---------------------------------------------------------------- targets

def start_engine(bindir, work):
    sip = free_port()
    env = dict(os.environ, VESK_BIN=bindir, VESK_WORK=work, VESK_LOG_LEVEL="Warning")  # the HTTP port is said at Warning
    proc = subprocess.Popen([os.path.join(ROOT, "dev", "sip-peer.sh"), "answer", "--port", str(sip), "--tcp",
                             "--channels", "8", "--rtp-base", str(free_port() // 2 * 2)],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, errors="replace", start_new_session=True)
    threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
    http = log_value(work, "WEB: ", " is UP")
    return proc, sip, http


def log_value(work, before, after, seconds=60):
    """The number that stands between before and after in a log of the
    engine's working folder (None when none comes within the time)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for root, _, files in os.walk(os.path.join(work, "logs")):
            for name in files:
                try:
                    text = open(os.path.join(root, name), errors="replace").read()
                except OSError:
                    continue
                at = text.find(before)
                if at >= 0 and after in text[at:at + 80]:
                    return int(text[at + len(before):].split()[0].rstrip(","))
        time.sleep(0.2)
    return None


def brox_pid(work):
    """The engine running in the working folder work."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % pid) as f:
                comm = f.read().strip()
            cwd = os.readlink("/proc/%s/cwd" % pid)
        except OSError:
            continue
        if comm == "brox" and os.path.realpath(cwd) == os.path.realpath(work):
            return int(pid)
    return None


def vxirun_attack(bindir, count, rnd):
    """vxirun fetches mutated pages from a local server: every run must end
    by itself, without a signal."""
    pages = corpus(os.path.join(ROOT, "outside", "openvxi", "tests", "pages"))
    pages = [p for p in pages if p.lstrip().startswith(b"<?xml") or p.lstrip().startswith(b"<vxml")]
    current = {"page": b""}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            # Only the page is there: were every URL answered with it, a page
            # that goes on to another document would go on for ever.
            if self.path.split("?")[0] != "/p.vxml":
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            body = current["page"]
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    crashes = hangs = 0
    for i in range(count):
        current["page"] = mutate(rnd, rnd.choice(pages))
        if i % 50 == 0:
            current["page"] = b"<vxml><form><block><script>for(;;){}</script></block></form></vxml>"
        try:
            p = subprocess.run([os.path.join(bindir, "vxirun"), "http://127.0.0.1:%d/p.vxml" % server.server_port],
                               input="\n\n\n", capture_output=True, text=True, timeout=30)
            if p.returncode < 0 or p.returncode >= 128:
                crashes += 1
                with open("/tmp/vxirun-crash-%d.vxml" % i, "wb") as f:
                    f.write(current["page"])
        except subprocess.TimeoutExpired:
            hangs += 1
    server.shutdown()
    return crashes, hangs


class PageServer:
    """Pages (path -> bytes) over HTTP on loopback; counts the requests per path."""

    def __init__(self, pages):
        self.pages = pages
        self.asked = {}
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path = self.path.split("?")[0]
                owner.asked[path] = owner.asked.get(path, 0) + 1
                body = owner.pages.get(path)
                self.send_response(200 if body is not None else 404)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", str(len(body or b"")))
                self.end_headers()
                self.wfile.write(body or b"")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_port
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()


def vxml_page(body, attributes=""):
    return ("<?xml version='1.0'?><vxml version='2.1' xmlns='http://www.w3.org/2001/vxml'%s>%s</vxml>" %
            (attributes, body)).encode()


def vxirun_file_leak(bindir):
    """Pages served over HTTP try to reach a file of the host in every way a
    page names a resource (audio, audio by expression, fetch audio, grammar,
    goto, submit, subdialog, script, xml:base, a rooted path): the file's
    marker must never show in vxirun's output, and no prompt or grammar
    handed to the platform may name a local file. Returns the failures."""
    folder = os.path.join(ROOT, "build", "hostile", "leak")
    os.makedirs(folder, exist_ok=True)
    marker = "LEAKED-%d" % random.randrange(10 ** 9)
    local = os.path.join(folder, "local")
    for name, text in (("page.vxml", vxml_page("<form><block><exit expr=\"'%s'\"/></block></form>" % marker)),
                       ("script.js", ("var leaked = '%s';" % marker).encode()),
                       ("audio.ulaw", marker.encode() * 100),
                       ("grammar.grxml", ("<grammar><rule id='%s'/></grammar>" % marker).encode())):
        with open(local + "." + name, "wb") as f:
            f.write(text)
    url = "file://" + local
    catch = "<catch event='error'><exit expr=\"'refused ' + _event\"/></catch>"
    tries = {
        "audio": "<form><block><audio src='%s.audio.ulaw'/></block></form>" % url,
        "audio-expr": "<form><block><audio expr=\"'%s.audio.ulaw'\"/></block></form>" % url,
        "rooted-audio": "<form><block><audio src='%s.audio.ulaw'/></block></form>" % local,
        "fetchaudio": "<form><block><goto next='/end.vxml' fetchaudio='%s.audio.ulaw'/></block></form>" % url,
        "grammar": "<form><field name='f'><grammar src='%s.grammar.grxml'/></field></form>" % url,
        "goto": "<form><block><goto next='%s.page.vxml'/></block></form>" % url,
        "goto-expr": "<form><block><goto expr=\"'%s.page.vxml'\"/></block></form>" % url,
        "submit": "<form><block><submit next='%s.page.vxml' namelist=''/></block></form>" % url,
        "subdialog": "<form><subdialog name='s' src='%s.page.vxml'/></form>" % url,
        "script": "<form><block><script src='%s.script.js'/><exit expr='leaked'/></block></form>" % url,
        "file-colon": "<form><block><goto next='file:%s.page.vxml'/></block></form>" % local,
        "localhost": "<form><block><goto next='file://localhost%s.page.vxml'/></block></form>" % local,
    }
    pages = {"/%s.vxml" % name: vxml_page(catch + body) for name, body in tries.items()}
    pages["/based.vxml"] = vxml_page(catch + "<form><block><audio src='audio.ulaw'/><goto next='page.vxml'/></block>"
                                     "</form>", " xml:base='%s.'" % url)
    pages["/end.vxml"] = vxml_page("<form><block><exit expr=\"'end'\"/></block></form>")
    server = PageServer(pages)
    failures = []
    for path in sorted(pages):
        try:
            p = subprocess.run([os.path.join(bindir, "vxirun"), server.url + path], input="\n\n\n",
                               capture_output=True, text=True, timeout=30)
        except subprocess.TimeoutExpired:
            failures.append("vxirun %s: no end in 30 s" % path)
            continue
        out = p.stdout + p.stderr
        # A name of the host's file: a file: URL, or the path itself (not inside the server's URL).
        named = [line for line in out.splitlines() if (line.startswith("prompt.") or line.startswith("rec.")) and
                 ("file:" in line or re.search(r"(^|[\s'\"=])" + re.escape(local), line))]
        if marker in out or named:
            failures.append("vxirun %s: the host's file was reached: %s" % (path, (named or [marker])[0][:200]))
        if p.returncode < 0 or p.returncode >= 128:
            failures.append("vxirun %s: ended by signal (%d)" % (path, p.returncode))
    server.stop()
    return len(pages), failures


def vxirun_goto_loop(bindir):
    """Pages that go on to themselves without input, directly, through a
    second page, by submit and through a catch handler: each run must end by
    itself and ask the server for at most 101 documents. Returns the
    failures."""
    loops = {
        "/self.vxml": "<form><block><goto next='self.vxml'/></block></form>",
        "/ping.vxml": "<form><block><goto next='pong.vxml'/></block></form>",
        "/pong.vxml": "<form><block><goto next='ping.vxml'/></block></form>",
        "/submits.vxml": "<form><block><submit next='submits.vxml' namelist=''/></block></form>",
        "/stubborn.vxml": "<catch event='error'><goto next='stubborn.vxml'/></catch>"
                          "<form><block><goto next='stubborn.vxml'/></block></form>",
    }
    server = PageServer({path: vxml_page(body) for path, body in loops.items()})
    failures = []
    for path in ("/self.vxml", "/ping.vxml", "/submits.vxml", "/stubborn.vxml"):
        before = sum(server.asked.values())
        try:
            subprocess.run([os.path.join(bindir, "vxirun"), server.url + path], input="\n",
                           capture_output=True, text=True, timeout=60)
        except subprocess.TimeoutExpired:
            failures.append("vxirun %s: still going after 60 s" % path)
        fetched = sum(server.asked.values()) - before
        if fetched > 101:
            failures.append("vxirun %s: %d documents fetched in one run" % (path, fetched))
    server.stop()
    return len(loops), failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bindir")
    parser.add_argument("--count", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    bindir = os.path.abspath(args.bindir)
    rnd = random.Random(args.seed)
    work = os.path.join(ROOT, "build", "hostile")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    probes = Probes()
    engine, sip, http_port = start_engine(bindir, os.path.join(work, "engine"))
    mrcp = MrcpSimulator(bindir, os.path.join(work, "mrcp"), version=1, tts_channels=8, asr_channels=8)
    failures = []
    try:
        rtsp = mrcp.start()
        brox = None
        for _ in range(100):
            brox = brox_pid(os.path.join(work, "engine"))
            if brox:
                break
            time.sleep(0.1)
        if brox is None or http_port is None:
            print("the engine did not start (http port %s)" % http_port)
            return 1
        probe_all = [
            lambda i: probes.sip(sip, i),
            lambda i: probes.tcp("HTTP", http_port, b"GET / HTTP/1.0\r\n\r\n", b"HTTP/1.0 "),
            lambda i: probes.tcp("RTSP", rtsp, b"DESCRIBE rtsp://127.0.0.1/media/synthesizer RTSP/1.0\r\nCSeq: 9\r\n\r\n",
                                 b"RTSP/1.0 200 OK"),
        ]

        def probe(i):
            for p in probe_all:
                p(i)

        probe(0)
        time.sleep(2)
        memory = {"brox": rss_kb(brox), "mrcp": rss_kb(mrcp.pid)}
        sip_seeds = corpus(os.path.join(ROOT, "platform", "sip", "bench", "fuzz_corpus"))
        http_seeds = corpus(os.path.join(ROOT, "engine", "fuzz", "corpus", "http"))
        msg_seeds = corpus(os.path.join(ROOT, "engine", "fuzz", "corpus", "datagram"))
        rtsp_seeds = corpus(os.path.join(ROOT, "dev", "fuzz", "corpus", "mrcp_server"))
        rtsp_seeds = [s[1:] for s in rtsp_seeds]  # the fuzz target's first byte is its own
        msg_port = log_value(os.path.join(work, "engine"), ": listening, port ", "socket", 5)
        peaks = PeakWatch({"brox": brox, "mrcp": mrcp.pid})
        started = time.monotonic()
        for round_number in range(1, args.rounds + 1):
            if args.rounds > 1:
                print("round %d" % round_number)
            datagram_attack(sip, sip_seeds, args.count, rnd, probe)
            print("SIP/UDP   %d mutated messages" % args.count)
            keep = misbehaving_clients(sip, sip_seeds[0], rnd)
            stream_attack(sip, sip_seeds, args.count, rnd, probe)
            print("SIP/TCP   %d mutated messages, clients that stop reading, reset and half-close" % args.count)
            keep += misbehaving_clients(http_port, http_seeds[0], rnd)
            stream_attack(http_port, http_seeds, args.count, rnd, probe)
            print("HTTP      %d mutated requests, clients that stop reading, reset and half-close" % args.count)
            if msg_port:
                datagram_attack(msg_port, msg_seeds, args.count, rnd, probe)
                print("messages  %d mutated datagrams to port %d" % (args.count, msg_port))
            keep += misbehaving_clients(rtsp, rtsp_seeds[0], rnd)
            stream_attack(rtsp, rtsp_seeds, args.count, rnd, probe)
            print("RTSP      %d mutated messages, clients that stop reading, reset and half-close" % args.count)
            for s in keep:
                s.close()
            framing_attacks(sip, http_port, rtsp, probe, probes)
            runs = max(args.count // 10, 50)
            crashes, hangs = vxirun_attack(bindir, runs, rnd)
            print("vxirun    %d mutated pages: %d crashes, %d runs over 30 s" % (runs, crashes, hangs))
            if crashes or hangs:
                failures.append("vxirun: %d crashes, %d hangs" % (crashes, hangs))
            tried, leaks = vxirun_file_leak(bindir)
            print("vxirun    %d pages from the network reaching for a host file: %d reached it" % (tried, len(leaks)))
            failures += leaks
            tried, loops = vxirun_goto_loop(bindir)
            print("vxirun    %d pages going to themselves: %d without end" % (tried, len(loops)))
            failures += loops
            # Closed connections and their sessions go within about 10 s.
            time.sleep(15)
            probe(args.count)
            for name, proc, pid in [("brox", engine, brox), ("mrcp", mrcp.proc, mrcp.pid)]:
                alive = os.path.exists("/proc/%d" % pid) and proc.poll() is None
                after = rss_kb(pid) if alive else 0
                growth = 100.0 * (after - memory[name]) / max(memory[name], 1)
                print("%-5s %s, memory %d KB after warm-up, peak %d KB, %d KB after the attack (%+.1f%%)" %
                      (name, "alive" if alive else "GONE", memory[name], peaks.peak(name), after, growth))
                if round_number < args.rounds:
                    continue
                if not alive:
                    failures.append("%s crashed" % name)
                elif growth > 10.0:
                    failures.append("%s memory grew %.1f%%" % (name, growth))
        peaks.stop()
        failures += launcher_attack(bindir, os.path.join(work, "launcher"), max(args.count // 10, 100), rnd)
        print("probes: worst answer %s; %d late or unanswered; %.0f s in all" %
              (", ".join("%s %.3f s" % kv for kv in sorted(probes.worst.items())), len(probes.failures),
               time.monotonic() - started))
        failures += probes.failures
    finally:
        mrcp.stop()
        for proc in (engine,):
            try:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait(timeout=20)
            except (OSError, subprocess.TimeoutExpired):
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except OSError:
                    pass
    for f in failures[:20]:
        print("FAIL " + f)
    print("PASS" if not failures else "FAIL: %d" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
