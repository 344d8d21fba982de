#!/usr/bin/env python3
"""Load run of the mrcp program (MRCPv1, test engines): N synthesizer
sessions held and speaking in a loop (the project's Python client, load
mode), one more session as a probe that measures SPEAK -> first RTP packet
on its own, and tshark on the loopback for the RTP streams (loss, gaps).

    mrcp_bench.py BINDIR [sessions] [seconds] [probes]

Prints the held sessions, SPEAKs/s, the probe's latency p50/p99/max (its
SPEAKs while the load runs, at most [probes]) and the RTP streams' loss and
largest gaps. Not run by ctest."""
import os, re, socket, statistics, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "..", "..", "..", "tests", "support", "mrcp_client")
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "dev", "lib"))
from mrcp_simulator import MrcpSimulator  # noqa: E402
BIN = sys.argv[1]
SESSIONS = int(sys.argv[2]) if len(sys.argv) > 2 else 500
SECONDS = float(sys.argv[3]) if len(sys.argv) > 3 else 20
PROBES = int(sys.argv[4]) if len(sys.argv) > 4 else 200
TEXT = "hello world"


def probe(port, count, running):
    """SPEAK after SPEAK on one session: ms from sending SPEAK to its first RTP packet."""
    rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtp.bind(("127.0.0.1", 0))
    rp = rtp.getsockname()[1]
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(("SETUP rtsp://127.0.0.1/synthesizer RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;"
               "client_port=%d-%d\r\n\r\n" % (rp, rp + 1)).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        data += c.recv(65536)
    session = re.search(rb"Session: (\S+)", data).group(1).decode()
    c.setblocking(False)
    rtp.setblocking(False)
    latencies = []
    for i in range(count):
        if not running():
            break
        body = "SPEAK %d MRCP/1.0\r\nContent-Length: %d\r\n\r\n%s" % (i + 2, len(TEXT), TEXT)
        sent = time.monotonic()
        c.sendall(("ANNOUNCE rtsp://127.0.0.1/synthesizer RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\n"
                   "Content-Length: %d\r\n\r\n%s" % (i + 2, session, len(body), body)).encode())
        first = None
        data = b""
        while b"SPEAK-COMPLETE" not in data or not data.endswith(b"\r\n\r\n"):
            try:
                data += c.recv(65536)
            except BlockingIOError:
                pass
            try:
                rtp.recv(2048)
                if first is None:
                    first = time.monotonic() - sent
            except BlockingIOError:
                time.sleep(0.0002)
        if first is not None:
            latencies.append(first * 1000)
    return latencies


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))] if values else float("nan")


def main():
    work = tempfile.mkdtemp(prefix="mrcp-bench-")
    server = MrcpSimulator(BIN, work, tts_channels=SESSIONS + 2, asr_channels=1, streamers=2,
                           rtp={"LowMark": 10, "HighMark": 20, "ExpectedDtmfPayload": 101})
    port = server.start()
    pcap = os.path.join(work, "rtp.pcap")
    # RTP of 160-byte PCMU blocks only: UDP length 180.
    tshark = subprocess.Popen(["tshark", "-i", "lo", "-f", "udp and udp[4:2] = 180", "-w", pcap, "-q"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(2)
    load = subprocess.Popen([sys.executable, CLIENT, "load", "--v1", "127.0.0.1:%d" % port, "--sessions",
                             str(SESSIONS), "--seconds", str(SECONDS), "--processes", "4", "--text", TEXT],
                            stdout=subprocess.PIPE, text=True)
    # The probe starts once every session of the load is set up and speaking.
    time.sleep(min(SECONDS / 2, 3 + SESSIONS / 100.0))
    # The server's RTP source ports, while its sessions stream.
    ports = set()
    for line in subprocess.run(["ss", "-uanp"], capture_output=True, text=True).stdout.splitlines():
        fields = line.split()
        if "pid=%d," % server.pid in line and len(fields) > 4:
            ports.add(int(fields[3].rsplit(":", 1)[1]))
    # Only SPEAKs made while the load runs count.
    latencies = probe(port, PROBES, lambda: load.poll() is None)
    out, _ = load.communicate(timeout=SECONDS + 600)
    tshark.send_signal(2)
    tshark.wait(timeout=60)
    server.stop(timeout=60)
    print(out.strip())
    print("probe: %d SPEAKs, SPEAK -> first RTP p50 %.1f ms, p99 %.1f ms, max %.1f ms" % (
        len(latencies), percentile(latencies, 50), percentile(latencies, 99), max(latencies or [0])))
    streams = subprocess.run(["tshark", "-r", pcap, "-d", "udp.port==1-65535,rtp", "-q", "-z", "rtp,streams"],
                             capture_output=True, text=True).stdout
    rows = []
    for line in streams.splitlines():
        fields = line.split()
        if "g711U" not in fields:
            continue
        at = fields.index("g711U")
        source = int(fields[3])
        if ports and source not in ports:
            continue
        rows.append((int(fields[at + 1]), int(fields[at + 2]), float(fields[at + 6])))
    if rows:
        deltas = [row[2] for row in rows]
        print("rtp (tshark; a stream runs across SPEAKs, so its deltas include the pause between them): "
              "%d streams, %d packets, %d lost, max delta p50 %.1f ms, p99 %.1f ms, max %.1f ms, "
              "streams with a gap over 40 ms: %d" % (len(rows), sum(r[0] for r in rows), sum(r[1] for r in rows),
                                                     percentile(deltas, 50), percentile(deltas, 99), max(deltas),
                                                     sum(1 for d in deltas if d > 40)))
    print("work folder", work)


if __name__ == "__main__":
    main()
