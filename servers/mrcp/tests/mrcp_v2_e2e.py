#!/usr/bin/env python3
"""End to end: the mrcp program as an MRCPv2 server on the test engines: a
SIP call over UDP offering one control channel, then MRCP/2.0 on the
answered TCP port, with the project's Python MRCP client. Usage:
mrcp_v2_e2e.py BINDIR"""
import os, random, re, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "support"))
from mrcp_client import session as mrcp  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "dev"))
import free_port  # noqa: E402

BIN = sys.argv[1]
CLIENT = os.path.join(HERE, "..", "..", "..", "tests", "support", "mrcp_client")


def fail(text):
    print("FAIL:", text)
    sys.exit(1)


def read_v2(sock, timeout=10):
    """One MRCP/2.0 message read raw: (its length field text, the message)."""
    sock.settimeout(timeout)
    data = b""
    while True:
        m = re.match(rb"MRCP/2\.0 (\d+) ", data)
        if m and len(data) >= int(m.group(1)):
            length = int(m.group(1))
            read_v2.rest = data[length:]
            return m.group(1).decode(), data[:length].decode()
        chunk = sock.recv(65536)
        if not chunk:
            fail("control connection closed; have %r" % data)
        data += chunk


def v2_request(channel, method, request_id, headers="", body="", padded=False):
    text = " %s %d\r\nChannel-Identifier: %s\r\n%s" % (method, request_id, channel, headers)
    if body:
        text += "Content-Length: %d\r\n" % len(body)
    text += "\r\n" + body
    length = len("MRCP/2.0 ") + len(text)
    length += len(str(length + len(str(length)))) if not padded else 10
    return ("MRCP/2.0 %s" % (str(length).zfill(10) if padded else str(length))) + text


def main():
    work = tempfile.mkdtemp(prefix="mrcp-v2-")
    sip_port = free_port.sip_port()  # below the ports the system hands out for port 0
    if sip_port is None:
        fail("no free port")
    base = random.randrange(20000, 32000, 100)  # below the ports the system hands out for port 0
    with open(os.path.join(work, "class.xml"), "w") as f:
        f.write("""<ClassConfig><Configuration Name="mrcp">
  <Environment MrcpVersion="2" LocalIpAddress="127.0.0.1" TtsTechnology="testtone" AsrTechnology="testgrammar"
               TtsChannels="2" AsrChannels="2" SpeakRtpPortBase="%d" AppPortRange="%d"/>
  <Rtp Streamers="1" LowMark="10" HighMark="20" ExpectedDtmfPayload="101"/>
  <Sip Middleman="true" ViaIp="127.0.0.1" UdpPort="%d"/>
  <Services><Lines Instance="mrcp" CallControl="callwire" Media="mediawire"/></Services>
</Configuration></ClassConfig>
""" % (base, base + 50, sip_port))
    proc = subprocess.Popen([os.path.join(BIN, "mrcp"), "mrcp"], cwd=work, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=open(os.path.join(work, "stderr.txt"), "w"), text=True)
    for line in proc.stdout:
        if "ready" in line:
            break
    try:
        run(sip_port, work)
        proc.stdin.write("exit\n")
        proc.stdin.flush()
        rest = proc.stdout.read()
        if proc.wait(timeout=30) != 0 or "exited" not in rest:
            fail("exit code %s; see %s/stderr.txt" % (proc.returncode, work))
    finally:
        if proc.poll() is None:
            proc.kill()
    print("PASS")


def run(sip_port, work):
    synth = mrcp.V2Resource("127.0.0.1", sip_port, "speechsynth")
    if synth.setup() != 200 or not synth.channel.endswith("@speechsynth"):
        fail("synthesizer call: %s" % synth.channel)
    sock = synth.sock
    # An unpadded SPEAK; every reply's length field is ten digits and right.
    sock.sendall(v2_request(synth.channel, "SPEAK", 1, "Content-Type: text/plain\r\n", "hi").encode())
    for expected in (" 1 200 IN-PROGRESS", "SPEAK-COMPLETE 1 COMPLETE"):
        field, message = read_v2(sock)
        if len(field) != 10 or int(field) != len(message.encode()) or expected not in message:
            fail("reply %r (field %s)" % (message, field))
    # A message naming an unknown channel, then a valid one: only the second.
    sock.sendall(v2_request("bogus@speechsynth", "GET-PARAMS", 2, "Voice-Name:\r\n").encode())
    sock.sendall(v2_request(synth.channel, "GET-PARAMS", 3, "Voice-Name:\r\n", padded=True).encode())
    field, message = read_v2(sock)
    if " 3 200 COMPLETE" not in message:
        fail("GET-PARAMS: %r" % message)
    # STOP while speaking: 200 COMPLETE naming the stopped request.
    sock.sendall(v2_request(synth.channel, "SPEAK", 4, "Content-Type: text/plain\r\n", "a long text " * 5).encode())
    field, message = read_v2(sock)
    if " 4 200 IN-PROGRESS" not in message:
        fail("SPEAK 4: %r" % message)
    sock.sendall(v2_request(synth.channel, "STOP", 5).encode())
    field, message = read_v2(sock)
    if not re.match(r"MRCP/2\.0 \d{10} 5 200 COMPLETE\r\n", message) or "Active-Request-Id-List:4" not in message:
        fail("STOP: %r" % message)
    if synth.close() != 200:
        fail("BYE")

    # Recognition: speech (the test engine's first phrase) and a digit.
    grammar = os.path.join(work, "choices.txt")
    with open(grammar, "w") as f:
        f.write("operator\nsales\n")
    for words, expect in ((["--lead-ms", "1500"], "input mode=speech text=operator"),
                          (["--digit", "9", "--lead-ms", "0", "--silence-ms", "0"], "input mode=dtmf text=9")):
        result = subprocess.run([sys.executable, CLIENT, "recognize", "--v2", "127.0.0.1:%d" % sip_port, "--unpadded",
                                 "--grammar", grammar] + words, capture_output=True, text=True, timeout=60)
        if result.returncode != 0 or expect not in result.stdout or "@speechrecog" not in result.stdout:
            fail("recognize: %s %s" % (result.stdout, result.stderr))

    # The client's TCP connection closes: the server ends the call (BYE).
    lost = mrcp.V2Resource("127.0.0.1", sip_port, "speechsynth")
    if lost.setup() != 200:
        fail("second call")
    lost.sock.close()
    lost.sock = None
    started = time.monotonic()
    if lost.sip.wait_request("BYE", 20) is None:
        fail("no BYE after the control connection closed")
    print("BYE from the server %.1f s after the control connection closed" % (time.monotonic() - started))
    lost.sip.close()


if __name__ == "__main__":
    main()
