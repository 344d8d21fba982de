#!/usr/bin/env python3
"""Pages launched per second through the launcher's TCP line protocol: a
wellhost with the call handler (callwire and mediawire) and the VoiceXML
service listening on LauncherPort; CONNECTIONS clients on loopback send
"launch <id> page=launched.vxml" and wait for each reply before the next.
The launched page ends at once with a result, so its session is free again
for the next launch; the call handler has twice as many channels as the
service has sessions.

    vxi_launches.py BINDIR [SECONDS] [SESSIONS] [CONNECTIONS] [RATE]
        (10 s, 50 sessions, 1 connection, RATE 0)
        RATE launches a second offered on a steady schedule, shared by the
        connections; 0: each connection sends its next line at once

Prints the launches answered "ok" per second, the other replies, the
reply's p50/p99, the launched pages that ended (each must), and wellhost's
CPU per launch. Run wellhost and the clients under taskset to pin them.
Not run by ctest."""
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "e2e"))
from vxi_calls import Host, check, free_port, vxml, write  # noqa: E402

PAGE = "launched.vxml"


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Client:
    """One launcher connection: a line, then its reply, until the end."""

    def __init__(self, port, first_id):
        self.sock = socket.create_connection(("127.0.0.1", port), 10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.next_id = first_id
        self.replies = {}
        self.times = []
        self.got = b""

    def launch(self):
        sent = time.monotonic()
        self.sock.sendall(b"launch %d page=%s\r" % (self.next_id, PAGE.encode()))
        while b"\r\n" not in self.got:
            data = self.sock.recv(4096)
            check(data, "the launcher closed the connection")
            self.got += data
        line, self.got = self.got.split(b"\r\n", 1)
        self.times.append(time.monotonic() - sent)
        result = line.decode("latin-1").split(" ", 1)[-1]
        check(line.decode("latin-1").startswith("%d " % self.next_id), "reply %r to launch %d" % (line, self.next_id))
        self.next_id += 1
        self.replies[result] = self.replies.get(result, 0) + 1
        return result

    def run_until(self, end, rate=0.0):
        due = time.monotonic()
        while due < end:
            if rate > 0:
                due += 1.0 / rate
                time.sleep(max(0.0, due - time.monotonic()))
            if self.launch() == "no session":
                time.sleep(0.001)  # every session is busy: let one end
            if rate <= 0:
                due = time.monotonic()

    def close(self):
        self.sock.close()


def launched(host):
    return host.returns().get("launched", 0)


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__)
        return 2
    bindir = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    sessions = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    connections = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    rate = float(sys.argv[5]) if len(sys.argv) > 5 else 0.0
    work = tempfile.mkdtemp(prefix="vxi-launches-")
    port = free_port.sip_port()
    check(port is not None, "no free port")
    # SESSIONS VoiceXML sessions; twice as many call handler channels: a
    # launched page's transaction there clears a moment after the page's.
    host = Host(bindir, work, channels=sessions - 1, front=2 * sessions, vxi="LauncherPort=\"%d\"" % port)
    write(os.path.join(host.folder, "vxml_scripts", PAGE),
          vxml("<form><block><exit expr=\"'launched'\"/></block></form>"))
    # The figures are the launcher's and the pages', not the log's.
    host.proc.type("set log level Warning")
    host.proc.type("set log flush false")
    clients = [Client(port, 1000000 * (index + 1)) for index in range(connections)]
    # Warm up: every session has run a page once.
    clients[0].run_until(time.monotonic() + 1.0, min(rate, 200.0) if rate > 0 else 200.0)
    warm = clients[0].replies.get("ok", 0)
    for client in clients:
        client.replies.clear()
        client.times.clear()
    cpu = cpu_seconds(host.proc.proc.pid)
    start = time.monotonic()
    end = start + seconds
    threads = [threading.Thread(target=client.run_until, args=(end, rate / connections)) for client in clients]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    elapsed = time.monotonic() - start
    used = cpu_seconds(host.proc.proc.pid) - cpu
    replies = {}
    for client in clients:
        for result, count in client.replies.items():
            replies[result] = replies.get(result, 0) + count
    ok = replies.pop("ok", 0)
    # Every launched page runs to its result.
    deadline = time.monotonic() + 60
    ended = launched(host)
    while ended < warm + ok and time.monotonic() < deadline:
        time.sleep(0.2)
        ended = launched(host)
    times = sorted(t for client in clients for t in client.times)
    at = lambda share: times[min(len(times) - 1, int(share * len(times)))] * 1000 if times else 0.0  # noqa: E731
    others = ", ".join("%d %s" % (count, result) for result, count in sorted(replies.items())) or "none"
    offered = "%.0f/s offered" % rate if rate > 0 else "unpaced"
    print("launches: %d sessions, %d connections, %s, %d launched in %.2f s = %.0f launches/s (other replies: %s); "
          "reply p50 %.2f ms, p99 %.2f ms; %d of %d pages ended; wellhost CPU %.3f ms per launch" % (
              sessions, connections, offered, ok, elapsed, ok / elapsed, others, at(0.50), at(0.99), ended - warm,
              ok, 1000 * used / max(ok, 1)))
    if ended < warm + ok:
        print("page results: %s" % host.returns())
    for client in clients:
        client.close()
    host.stop()
    if ended < warm + ok:
        print("work folder kept: " + work)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
