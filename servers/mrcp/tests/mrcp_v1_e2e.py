#!/usr/bin/env python3
"""End to end: the mrcp program on the test engines, driven over RTSP (MRCP
v1) from raw sockets on 127.0.0.1. Usage: mrcp_v1_e2e.py BINDIR"""
import math, os, re, socket, struct, subprocess, sys, tempfile, time

BIN = sys.argv[1]
CONFIG = """<ClassConfig><Configuration Name="mrcp">
  <Environment Port="0" LocalIpAddress="127.0.0.1" TtsTechnology="testtone" AsrTechnology="testgrammar"
               TtsChannels="2" AsrChannels="2" RecognizeRtpPortBase="0"/>
  <Rtp Streamers="1" LowMark="10" HighMark="20" ExpectedDtmfPayload="101"/>
  <Sip Middleman="true" ViaIp="127.0.0.1"/>
  <Services><Lines Instance="mrcp" CallControl="callwire" Media="mediawire"/></Services>
</Configuration></ClassConfig>
"""


def fail(text):
    print("FAIL:", text)
    sys.exit(1)


def ulaw(sample):
    # G.711 mu-law in 14 bits, rounded (the Sun reference coder).
    value = (sample + 2) >> 2
    mask = 0xFF
    if value < 0:
        value, mask = -value, 0x7F
    value = min(value, 8159) + (0x84 >> 2)
    ends = [0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF]
    segment = next((i for i, e in enumerate(ends) if value <= e), 8)
    if segment >= 8:
        return 0x7F ^ mask
    return ((segment << 4) | ((value >> (segment + 1)) & 0x0F)) ^ mask


def testtone(text):
    out = bytearray()
    for c in text.encode():
        step = 0.0 if chr(c).isspace() else 2 * math.pi * (400 + (c % 32) * 50) / 8000
        for i in range(320):
            s = int(round(8000 * math.sin(step * i)))
            out.append(ulaw(s))
    return bytes(out)


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        self.cseq = 0

    def send(self, text):
        self.sock.sendall(text.encode() if isinstance(text, str) else text)

    def read(self, timeout=10):
        """One RTSP message: headers to the empty line, then Content-Length."""
        end = time.time() + timeout
        while True:
            head_end = self.buf.find(b"\r\n\r\n")
            if head_end >= 0:
                m = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", self.buf[:head_end + 2])
                total = head_end + 4 + (int(m.group(1)) if m else 0)
                if len(self.buf) >= total:
                    msg, self.buf = self.buf[:total], self.buf[total:]
                    return msg.decode(errors="replace")
            left = end - time.time()
            if left <= 0:
                fail("no message; have %r" % self.buf)
            self.sock.settimeout(left)
            data = self.sock.recv(65536)
            if not data:
                fail("connection closed; have %r" % self.buf)
            self.buf += data

    def request(self, method, url, headers="", body=""):
        self.cseq += 1
        text = "%s %s RTSP/1.0\r\nCSeq: %d\r\n%s" % (method, url, self.cseq, headers)
        if body:
            text += "Content-Length: %d\r\n" % len(body.encode())
        self.send(text + "\r\n" + body)
        return self.cseq


class Capture:
    """tshark on the loopback for datagrams to one port; known to capture
    once a probe datagram shows in its output."""

    def __init__(self, port, work):
        self.file = os.path.join(work, "rtp.pcap")
        self.port = port
        self.proc = subprocess.Popen(["tshark", "-i", "lo", "-f", "udp dst port %d" % port, "-l", "-P", "-w", self.file],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        os.set_blocking(self.proc.stdout.fileno(), False)
        seen = ""
        for _ in range(200):
            probe.sendto(b"probe", ("127.0.0.1", port))
            time.sleep(0.05)
            try:
                seen += os.read(self.proc.stdout.fileno(), 65536).decode(errors="replace")
            except BlockingIOError:
                pass
            if str(port) in seen:
                return
        fail("tshark did not start: %r" % seen)

    def streams(self, packets):
        """Packets, lost packets and max delta (ms) of the one RTP stream,
        once tshark has shown the packets the client received."""
        seen = ""
        for _ in range(200):
            try:
                seen += os.read(self.proc.stdout.fileno(), 65536).decode(errors="replace")
            except BlockingIOError:
                pass
            if seen.count("Len=172") >= packets:
                break
            time.sleep(0.05)
        self.proc.send_signal(2)
        self.proc.wait(timeout=30)
        out = subprocess.run(["tshark", "-r", self.file, "-d", "udp.port==%d,rtp" % self.port, "-q", "-z", "rtp,streams"],
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            if "ITU-T G.711 PCMU" in line or " g711U" in line:
                fields = line.split()
                # ... Packets Lost (pct) Min Delta Mean Delta Max Delta ...
                # ... Payload Pkts Lost (pct) MinDelta MeanDelta MaxDelta ...
                at = fields.index("g711U") if "g711U" in fields else fields.index("PCMU")
                return int(fields[at + 1]), int(fields[at + 2]), float(fields[at + 6]), out
        fail("no RTP stream in %r" % out)


def mrcp_announce(client, url, session, mrcp):
    return client.request("ANNOUNCE", url, "Session: %s\r\nContent-Type: application/mrcp\r\n" % session, mrcp)


def missing_engine():
    """An engine library that is not there ends the program with 155."""
    work = tempfile.mkdtemp(prefix="mrcp-e2e-missing-")
    with open(os.path.join(work, "class.xml"), "w") as f:
        f.write(CONFIG.replace('AsrTechnology="testgrammar"', 'AsrTechnology="NoSuch"'))
    result = subprocess.run([os.path.join(BIN, "mrcp"), "mrcp"], cwd=work, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=60)
    log = ""
    for name in os.listdir(os.path.join(work, "logs")):
        path = os.path.join(work, "logs", name)
        if os.path.isfile(path):
            with open(path, errors="replace") as f:
                log += f.read()
    if result.returncode != 155 or "Failed to load dynamic library for tts 'libasr_nosuch.dll'" not in log:
        fail("missing engine: exit %d" % result.returncode)


def main():
    missing_engine()
    work = tempfile.mkdtemp(prefix="mrcp-e2e-")
    with open(os.path.join(work, "class.xml"), "w") as f:
        f.write(CONFIG)
    proc = subprocess.Popen([os.path.join(BIN, "mrcp"), "mrcp"], cwd=work, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=open(os.path.join(work, "stderr.txt"), "w"), text=True)
    port = None
    for line in proc.stdout:
        m = re.search(r"listening on port (\d+)", line)
        if m:
            port = int(m.group(1))
        if "ready" in line:
            break
    if not port:
        fail("no port")
    try:
        run(port, work)
        with_client(port, work)
        # Clean exit on the console's "exit".
        proc.stdin.write("exit\n")
        proc.stdin.flush()
        rest = proc.stdout.read()
        if proc.wait(timeout=30) != 0 or "exited" not in rest:
            fail("exit code %s; see %s/stderr.txt" % (proc.returncode, work))
    finally:
        if proc.poll() is None:
            proc.kill()
    print("PASS")


def run(port, work):
    rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtp.bind(("127.0.0.1", 0))
    rtp_port = rtp.getsockname()[1]
    capture = Capture(rtp_port, work)
    c = Client(port)
    url = "rtsp://127.0.0.1:%d/media/synthesizer" % port
    sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio %d RTP/AVP 0\r\n" % rtp_port
    c.request("SETUP", url, "Transport: RTP/AVP;unicast;client_port=%d-%d\r\nContent-Type: application/sdp\r\n" %
              (rtp_port, rtp_port + 1), sdp)
    reply = c.read()
    m = re.search(r"Session: (\S+)", reply)
    if not reply.startswith("RTSP/1.0 200 OK") or not m:
        fail("SETUP reply %r" % reply)
    session = m.group(1)

    # Unknown session, unknown resource, CONTROL, RESUME while silent.
    c.request("ANNOUNCE", url, "Session: nosuch\r\n", "SPEAK 1 MRCP/1.0\r\n\r\n")
    r = c.read()
    if not r.startswith("RTSP/1.0 454 Session Not Found"):
        fail("454: %r" % r)
    c.request("SETUP", "rtsp://127.0.0.1/media/other", "Transport: RTP/AVP;unicast;client_port=1-2\r\n")
    r = c.read()
    if not r.startswith("RTSP/1.0 450 Not Implemented"):
        fail("450: %r" % r)
    mrcp_announce(c, url, session, "CONTROL 5 MRCP/1.0\r\n\r\n")
    r = c.read()
    if not r.startswith("RTSP/1.0 401 Method Not Allowed"):
        fail("401: %r" % r)
    mrcp_announce(c, url, session, "RESUME 6 MRCP/1.0\r\n\r\n")
    r = c.read()
    if not r.startswith("RTSP/1.0 402 Not Valid"):
        fail("402: %r" % r)

    text = "hello MRCP"
    speak = "SPEAK 7 MRCP/1.0\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s" % (len(text), text)
    mrcp_announce(c, url, session, speak)
    r = c.read()
    if "MRCP/1.0 7 200 IN-PROGRESS" not in r:
        fail("IN-PROGRESS: %r" % r)
    expected = testtone(text)
    got = bytearray()
    seqs = []
    rtp.settimeout(10)
    while len(got) < len(expected):
        packet = rtp.recv(2048)
        if packet == b"probe":
            continue
        version, pt, seq = packet[0] >> 6, packet[1] & 0x7F, struct.unpack("!H", packet[2:4])[0]
        payload = packet[12:]
        if version != 2 or pt != 0 or len(payload) != 160:
            fail("packet v%d pt %d len %d" % (version, pt, len(payload)))
        if not got and payload == b"\xff" * 160:
            continue  # silence before the speech
        got += payload
        seqs.append(seq)
    if bytes(got[:len(expected)]) != expected:
        fail("audio differs")
    if any((b - a) & 0xFFFF != 1 for a, b in zip(seqs, seqs[1:])):
        fail("sequence gap")
    r = c.read()
    if "SPEAK-COMPLETE 7 COMPLETE MRCP/1.0" not in r or "Completion-Cause:000 normal" not in r:
        fail("SPEAK-COMPLETE: %r" % r)
    packets, lost, max_delta, table = capture.streams(len(expected) // 160)
    print(table)
    print("tshark: %d packets, %d lost, max delta %.1f ms" % (packets, lost, max_delta))
    if lost != 0 or packets < len(expected) // 160:
        fail("tshark counts %d packets, %d lost" % (packets, lost))

    # A SPEAK text "TEARDOWN" and a client's 200 OK: one SPEAK, the 200 dropped.
    c.send("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n")
    speak = "SPEAK 8 MRCP/1.0\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\nTEARDOWN"
    mrcp_announce(c, url, session, speak)
    r = c.read()
    if "MRCP/1.0 8 200 IN-PROGRESS" not in r:
        fail("IN-PROGRESS 8: %r" % r)
    mrcp_announce(c, url, session, "STOP 9 MRCP/1.0\r\n\r\n")
    r = c.read()
    if "MRCP/1.0 9 200 COMPLETE" not in r or "Active-Request-Id-List:8" not in r:
        fail("STOP: %r" % r)

    # Recognizer under the same session id: DEFINE-GRAMMAR, RECOGNIZE, audio.
    rurl = "rtsp://127.0.0.1:%d/media/recognizer" % port
    c.request("SETUP", rurl, "Session: %s\r\nTransport: RTP/AVP;unicast;client_port=1-2\r\n" % session)
    r = c.read()
    m = re.search(r"server_port=(\d+)", r)
    if not r.startswith("RTSP/1.0 200 OK") or not m:
        fail("recognizer SETUP: %r" % r)
    server_port = int(m.group(1))
    grammar = ('<?xml version="1.0"?><grammar xmlns="http://www.w3.org/2001/06/grammar" root="r">'
               '<rule id="r"><one-of><item>operator</item><item>sales</item></one-of></rule></grammar>')
    mrcp_announce(c, rurl, session, "DEFINE-GRAMMAR 10 MRCP/1.0\r\nContent-Type: application/srgs+xml\r\n"
                  "Content-Id: g1\r\nContent-Length: %d\r\n\r\n%s" % (len(grammar), grammar))
    r = c.read()
    if "MRCP/1.0 10 200 COMPLETE" not in r or "000 success" not in r:
        fail("DEFINE-GRAMMAR: %r" % r)
    mrcp_announce(c, rurl, session, "RECOGNIZE 11 MRCP/1.0\r\nContent-Type: text/uri-list\r\n"
                  "Content-Length: 10\r\n\r\nsession:g1")
    r = c.read()
    if "MRCP/1.0 11 200 IN-PROGRESS" not in r:
        fail("RECOGNIZE: %r" % r)
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for i in range(60):
        out.sendto(struct.pack("!BBHII", 0x80, 0, i, i * 160, 1234) + b"\x10" * 160, ("127.0.0.1", server_port))
        time.sleep(0.02)
    events = [c.read(), c.read()]
    if "START-OF-SPEECH 11 IN-PROGRESS" not in events[0]:
        fail("START-OF-SPEECH: %r" % events[0])
    if "RECOGNITION-COMPLETE 11 COMPLETE" not in events[1] or "000 success" not in events[1] or \
            "operator" not in events[1]:
        fail("RECOGNITION-COMPLETE: %r" % events[1])

    # TEARDOWN of both resources.
    for u in (url, rurl):
        c.request("TEARDOWN", u, "Session: %s\r\n" % session)
        r = c.read()
        if not r.startswith("RTSP/1.0 200 OK"):
            fail("TEARDOWN: %r" % r)
    # The sessions are free again: two more synthesizer SETUPs succeed, a
    # third finds the pool empty.
    held = []
    for expect in ("200 OK", "200 OK", "457 Session Unavailable"):
        c.request("SETUP", url, "Transport: RTP/AVP;unicast;client_port=%d-%d\r\n" % (rtp_port, rtp_port + 1), sdp)
        r = c.read()
        if not r.startswith("RTSP/1.0 " + expect):
            fail("SETUP after TEARDOWN, expected %s: %r" % (expect, r))
        if expect == "200 OK":
            held.append(re.search(r"Session: (\S+)", r).group(1))
    for session in held:
        c.request("TEARDOWN", url, "Session: %s\r\n" % session)
        if not c.read().startswith("RTSP/1.0 200 OK"):
            fail("TEARDOWN of a held session")


def with_client(port, work):
    """The project's Python MRCP client against the server."""
    client = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support", "mrcp_client")
    out = os.path.join(work, "speech.ul")
    text = "three five"
    run_client = lambda *words: subprocess.run([sys.executable, client] + list(words), capture_output=True, text=True,
                                               timeout=60)
    speak = run_client("speak", "--v1", "127.0.0.1:%d" % port, "--text", text, "--out", out)
    if speak.returncode != 0 or "cause=000 normal" not in speak.stdout or "lost=0" not in speak.stdout:
        fail("client speak: %s %s" % (speak.stdout, speak.stderr))
    with open(out, "rb") as f:
        audio = f.read()
    if testtone(text) not in audio:
        fail("client audio differs (%d bytes)" % len(audio))
    grammar = os.path.join(work, "choices.txt")
    with open(grammar, "w") as f:
        f.write("sales\noperator\n")
    digits = run_client("recognize", "--v1", "127.0.0.1:%d" % port, "--grammar", grammar, "--digit", "7",
                        "--lead-ms", "0", "--silence-ms", "0")
    if digits.returncode != 0 or "input mode=dtmf text=7" not in digits.stdout:
        fail("client digit: %s %s" % (digits.stdout, digits.stderr))
    speech = run_client("recognize", "--v1", "127.0.0.1:%d" % port, "--grammar", grammar, "--lead-ms", "1500")
    if speech.returncode != 0 or "START-OF-SPEECH" not in speech.stdout or "text=sales" not in speech.stdout:
        fail("client speech: %s %s" % (speech.stdout, speech.stderr))


if __name__ == "__main__":
    main()
