#!/usr/bin/env python3
"""The SIP peers (dev/sip-peer.sh) through a real registrar and proxy:
kamailio on 127.0.0.1 (tests/e2e/kamailio/proxy.cfg: digest users in
memory, record_route, loose_route, t_relay), started by the test on a free
port and stopped by it.

    sip_proxy.py BINDIR CASE
    CASE: udp | tcp | softphone | answers

udp, tcp: the answering peer registers as "answer" (401 answered, the
registration renewed before kamailio's 10 s run out); the calling peer
places two calls to sip:answer@proxy (407 answered) over UDP or TCP: each
is connected, its BYE is routed by the proxy and answered 200, the answerer
hears 1, 2, 3, # and sees the end, and closes its recording; tshark reads
every SIP message our engines sent as well-formed.

softphone: baresip registered at the proxy as "phone" calls the answering
peer (ACK and BYE through the proxy), plays a tone our recording holds,
hears our prompt and keys 1, 2, 3, # that we hear; then the calling peer
calls baresip through the proxy: baresip answers, hears our prompt and our
digits as telephone events.

answers: sipp, whose Contact names a port nobody listens on, sends the
answering peer (registered at the proxy) an OPTIONS and places a call whose
dialog the proxy does not record-route, through the proxy and straight: each
answer comes back by the Via (through the proxy: the client gets 200, never
the proxy's 408), a BYE with a To tag not the callee's gets 481 and the call
goes on to its real BYE; a CRLF keep-alive leaves no log line.

Every wait is for an output line or a process end, bounded."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "support"))
import sip_peers  # noqa: E402
from capture_end import CaptureEnd  # noqa: E402
from waiting import wait_for  # noqa: E402
from sip_peers import ROOT, Peer, check, count_frames, fail, run, stat  # noqa: E402

USERS = {"answer": "secret-a", "caller": "secret-c", "phone": "secret-p"}
MAX_EXPIRES = 10


class Proxy:
    """kamailio with the test configuration, its log lines collected in a
    file."""

    def __init__(self, work):
        self.port = sip_peers.free_sip_port()
        self.work = work
        os.makedirs(work + "/run", exist_ok=True)
        users = "\n".join('    $sht(users=>%s) = "%s";' % (name, password) for name, password in USERS.items())
        with open(os.path.join(HERE, "kamailio", "proxy.cfg")) as f:
            config = f.read()
        config = config.replace("@PORT@", str(self.port)).replace("@USERS@", users)
        config = config.replace("@MAX_EXPIRES@", str(MAX_EXPIRES))
        with open(work + "/proxy.cfg", "w") as f:
            f.write(config)
        self.log_path = work + "/proxy.log"
        # In its own process group: its worker processes end with it.
        self.proc = subprocess.Popen(["kamailio", "-DD", "-E", "-f", work + "/proxy.cfg", "-m", "32", "-M", "8",
                                      "-Y", work + "/run"], stdout=open(self.log_path, "w"), stderr=subprocess.STDOUT,
                                     cwd=work, start_new_session=True)
        sip_peers.RUNNING.append(self)
        self.wait_line(r"SO_RCVBUF is finally", 30)

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_line(self, pattern, seconds):
        # Its log goes to a file: looked at again each time it is written.
        wait_for(lambda: re.search(pattern, self.text()) or self.proc.poll() is not None, seconds,
                 files=[self.log_path], processes=[self.proc])
        if not re.search(pattern, self.text()):
            fail("kamailio never showed '%s':\n%s" % (pattern, self.text()[-3000:]))

    def count(self, pattern):
        return len(re.findall(pattern, self.text()))

    def end(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)

    def stop(self):
        sip_peers.RUNNING.remove(self)
        self.end()


class Capture:
    """dumpcap on the loopback for the given ports, UDP and TCP."""

    def __init__(self, path, ports):
        self.path = path
        self.end = CaptureEnd()
        condition = " or ".join(["port %d" % port for port in ports] + [self.end.capture_filter()])
        self.proc = subprocess.Popen(["dumpcap", "-q", "-i", "lo", "-f", condition, "-w", path],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        line = self.proc.stderr.readline()
        check("Capturing on" in line, "dumpcap did not start: " + line)

    def finish(self):
        """Once the capture holds our end datagram, sent after the traffic,
        it holds every packet before it: then it stops."""
        check(self.end.finish(self.proc, self.path), "the capture did not take its last datagram")


def wait_count(peer, pattern, count, seconds):
    """Waits until count shown lines of the peer match pattern."""
    check(peer.wait_count(pattern, count, seconds), "the peer showed '%s' %d times, not %d:\n%s" %
          (pattern, peer.count(pattern), count, "\n".join(peer.lines)))


def call_peer(bindir, work, target, more=(), env_more=None):
    """dev/sip-peer.sh call to the end; its output."""
    env = dict(os.environ, VESK_BIN=bindir, VESK_WORK=work)
    if env_more:
        env.update(env_more)
    code, out = run(["bash", os.path.join(ROOT, "dev", "sip-peer.sh"), "call", target] + list(more), ROOT,
                    seconds=180, env=env)
    return code, out


def check_sip_well_formed(capture, our_ports, proxy_port, tcp):
    """Every SIP message our engines sent (from their UDP ports, or over TCP
    to the proxy) decodes as SIP, none malformed."""
    decode = ["-d", "tcp.port==%d,sip" % proxy_port, "-d", "udp.port==%d,sip" % proxy_port]
    ours = " || ".join("udp.srcport == %d" % p for p in our_ports)
    if tcp:
        ours += " || tcp.dstport == %d" % proxy_port
    code, out = run(["tshark", "-r", capture, "-o", "tcp.desegment_tcp_streams:TRUE"] + decode +
                    ["-Y", "sip && (%s)" % ours, "-T", "fields", "-e", "sip.Method", "-e", "sip.Status-Code"],
                    ROOT, errors=False)
    check(code == 0, "tshark could not read the capture")
    messages = [line for line in out.splitlines() if line.strip()]
    code, bad = run(["tshark", "-r", capture] + decode +
                    ["-Y", "(%s) && (_ws.malformed || _ws.expert.severity == error)" % ours], ROOT, errors=False)
    malformed = [line for line in bad.splitlines() if line.strip()]
    check(len(messages) > 0, "no SIP message of ours in the capture")
    check(not malformed, "malformed SIP messages of ours:\n" + "\n".join(malformed))
    return messages


def check_recordings(work, count):
    """count recordings of callers, each closed (its WAVE header names the
    length written)."""
    folder = os.path.join(work, "recordings")
    files = sorted(f for f in os.listdir(folder) if f.startswith("caller-"))
    check(len(files) == count, "recordings: %s" % files)
    for name in files:
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        check(data[:4] == b"RIFF" and int.from_bytes(data[4:8], "little") == len(data) - 8,
              "recording %s is not closed (RIFF size %d, file %d)" %
              (name, int.from_bytes(data[4:8], "little"), len(data)))
    return files


def case_engines(bindir, work, tcp):
    calls = 2
    proxy = Proxy(work + "/proxy")
    registrar = "sip:127.0.0.1:%d" % proxy.port
    peer = Peer(bindir, work + "/answer", tcp=tcp,
                extra=["--register", registrar, "--user", "answer", "--password", USERS["answer"]])
    # Registered, then registered again before the granted 10 s ran out.
    proxy.wait_line(r"SAVED answer from 127\.0\.0\.1:%d/" % peer.port, 30)
    first = proxy.count(r"SAVED answer from")
    wait_for(lambda: proxy.count(r"SAVED answer from") > first, 3 * MAX_EXPIRES, files=[proxy.log_path])
    check(proxy.count(r"SAVED answer from") > first, "the registration was not renewed:\n" + proxy.text()[-3000:])
    capture = Capture(work + "/sip.pcapng", [proxy.port, peer.port])
    more = ["--calls", str(calls), "--rate", "1", "--user", "caller", "--password", USERS["caller"],
            "--from", "sip:caller@127.0.0.1"] + (["--tcp"] if tcp else [])
    code, out = call_peer(bindir, work + "/call", "sip:answer@127.0.0.1:%d" % proxy.port, more)
    check(code == 0 and "calls %d connected %d failed 0" % (calls, calls) in out, "our calls:\n" + out[-3000:])
    wait_count(peer, r"^channel \d+ call \d+: digits ", calls, 30)
    ours = int(re.search(r"from 127\.0\.0\.1:(\d+)", out).group(1))
    peer.stop()
    capture.finish()
    proxy.stop()

    # Each call's BYE came to the proxy with the route and was answered 200.
    # Over TCP our connection to the proxy leaves from a port of its own.
    sender = r"127\.0\.0\.1:\d+/tcp" if tcp else r"127\.0\.0\.1:%d/udp" % ours
    call_ids = set(re.findall(r"IN INVITE sip:answer@\S+ from %s \((\S+)\)" % sender, proxy.text()))
    check(len(call_ids) == calls, "INVITEs through the proxy: %s" % call_ids)
    for call_id in call_ids:
        check(proxy.count(r"IN BYE \S+ from %s \(%s\)" % (sender, re.escape(call_id))) >= 1,
              "no BYE of %s came to the proxy" % call_id)
        check(proxy.count(r"REPLY 200 BYE from 127\.0\.0\.1:%d/udp \(%s\)" % (peer.port, re.escape(call_id))) >= 1,
              "the BYE of %s was not answered 200:\n%s" % (call_id, proxy.text()[-3000:]))
    check(proxy.count(r"REPLY 404") == 0, "a request was refused 404:\n" + proxy.text()[-3000:])
    digits = "".join(re.findall(r"^channel \d+ call \d+: digits '([^']*)'", "\n".join(peer.lines), re.M))
    check(digits == "123#" * calls, "digits heard: %s" % digits)
    check(peer.count(r"^channel \d+ call \d+: ") == calls, "ends seen: %s" % peer.lines)
    check_recordings(work + "/answer", calls)
    messages = check_sip_well_formed(work + "/sip.pcapng", [peer.port, ours], proxy.port, tcp)
    print("registered and renewed; %d calls over %s through the proxy, each BYE answered 200; digits %s; "
          "%d SIP messages of ours well-formed" % (calls, "TCP" if tcp else "UDP", "".join(digits), len(messages)))


def dumps(home):
    return sorted(f for f in os.listdir(home + "/dump") if f.endswith("-dec.wav"))


def case_softphone(bindir, work):
    proxy = Proxy(work + "/proxy")
    registrar = "sip:127.0.0.1:%d" % proxy.port
    # Each step of the call shown: baresip keys a digit once the one
    # before was heard.
    peer = Peer(bindir, work + "/answer",
                extra=["--register", registrar, "--user", "answer", "--password", USERS["answer"], "--steps"])
    proxy.wait_line(r"SAVED answer from", 30)
    home = work + "/baresip"
    os.makedirs(home, exist_ok=True)
    tone = home + "/tone.wav"
    code, out = run(["sox", "-q", "-n", "-r", "8000", "-c", "1", "-b", "16", tone, "synth", "14", "sine", "1000",
                     "vol", "0.5"], home)
    check(code == 0, "sox: " + out)
    sip_peers.baresip_config(home, sip_peers.free_sip_port(tls_next=True), sip_peers.free_udp_range(20), tone,
                             "<sip:phone@127.0.0.1:%d>;auth_pass=%s;regint=60;answermode=auto" %
                             (proxy.port, USERS["phone"]))
    log = open(home + "/out.txt", "w")
    bare = subprocess.Popen(["baresip", "-f", home, "-t", "60"], cwd=home, stdin=subprocess.PIPE, stdout=log,
                            stderr=subprocess.STDOUT, start_new_session=True)
    try:
        proxy.wait_line(r"SAVED phone from", 30)
        # baresip calls the answering peer through the proxy and keys its
        # digits once the prompt plays.
        bare.stdin.write(b"/dial sip:answer@127.0.0.1:%d\n" % proxy.port)
        bare.stdin.flush()
        peer.wait_line(r"channel \d+ call 1 from ", 30)
        peer.wait_line(r"prompt played", 60)
        for digit in "123#":
            bare.stdin.write(digit.encode())
            bare.stdin.flush()
            peer.wait_line(r"digit %s$" % re.escape(digit), 20)
        # Pacing, not waiting: the caller goes on with its tone a second
        # before it hangs up (the recording, written in blocks, shows no
        # moment to wait for).
        time.sleep(1)
        bare.stdin.write(b"b")  # baresip hangs up
        bare.stdin.flush()
        peer.wait_line(r"^channel \d+ call 1: digits '123#', recording ", 30)
        check(len(dumps(home)) == 1, "baresip's dumps: %s" % dumps(home))

        # Our calling peer calls baresip through the proxy.
        code, out = call_peer(bindir, work + "/call", "sip:phone@127.0.0.1:%d" % proxy.port,
                              ["--user", "caller", "--password", USERS["caller"], "--from", "sip:caller@127.0.0.1"])
    finally:
        if bare.poll() is None:
            os.killpg(bare.pid, signal.SIGTERM)
            try:
                bare.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(bare.pid, signal.SIGKILL)
    check(code == 0 and "calls 1 connected 1 failed 0" in out, "our call to baresip:\n" + out[-3000:])
    peer.stop()
    proxy.stop()

    text = proxy.text()
    bare_out = open(home + "/out.txt", errors="replace").read()
    for method in ("ACK", "BYE"):
        check(len(re.findall(r"IN %s \S+ from .*" % method, text)) >= 2, "%ss through the proxy:\n%s" % (method, text[-3000:]))
    check(len(re.findall(r"REPLY 200 BYE", text)) >= 2, "BYEs answered 200:\n" + text[-3000:])
    keys = re.findall(r"received event: '(.)' \(end=0\)", bare_out)
    check(keys == ["1", "2", "3", "#"], "baresip heard our digits as %s" % keys)
    files = dumps(home)
    check(len(files) == 2, "baresip's dumps: %s" % files)
    prompt = stat(os.path.join(work, "answer", "prompts", "hello.wav"))
    caller_prompt = stat(os.path.join(work, "call", "prompts", "caller.wav"))
    for name, ours in zip(files, (prompt, caller_prompt)):
        heard = stat(os.path.join(home, "dump", name))
        check(heard["length"] >= 0.9 * ours["length"] and heard["rms"] > 0.5 * ours["rms"],
              "baresip heard %s, our prompt is %s" % (heard, ours))
    recording = check_recordings(work + "/answer", 1)[0]
    recorded = stat(os.path.join(work, "answer", "recordings", recording))
    check(recorded["length"] >= 3.0 and abs(recorded["frequency"] - 1000) < 50, "our recording: %s" % recorded)
    print("baresip registered at the proxy: its call heard our prompt, we heard its digits and recorded its tone "
          "(%s); our call through the proxy: it heard our prompt and digits %s; ACK and BYE through the proxy" %
          (recorded, "".join(keys)))


def sipp_client(work, name, scenario, port):
    """sipp sending one scenario to 127.0.0.1:port (as "caller" when the
    proxy asks); its exit code and output."""
    folder = os.path.join(work, name)
    os.makedirs(folder, exist_ok=True)
    args = ["sipp", "-sf", os.path.join(sip_peers.SCENARIOS, scenario), "-s", "answer", "-i", "127.0.0.1",
            "-p", str(sip_peers.free_sip_port()), "-mi", "127.0.0.1", "-mp", str(sip_peers.free_udp_range(4)),
            "-m", "1", "-nostdin", "-timeout", "30s", "-timeout_error", "-au", "caller", "-ap", USERS["caller"],
            "127.0.0.1:%d" % port]
    return run(args, folder, seconds=90)


def engine_logs(home):
    """Each log file of the engine and its text."""
    texts = {}
    folder = os.path.join(home, "logs")
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, errors="replace") as f:
                texts[name] = f.read()
    return texts


def case_answers(bindir, work):
    proxy = Proxy(work + "/proxy")
    peer = Peer(bindir, work + "/answer",
                extra=["--register", "sip:127.0.0.1:%d" % proxy.port, "--user", "answer", "--password", USERS["answer"]])
    proxy.wait_line(r"SAVED answer from 127\.0\.0\.1:%d/" % peer.port, 30)
    for way, port in (("through the proxy", proxy.port), ("straight", peer.port)):
        code, out = sipp_client(work, "options-" + way.split()[0], "options_via.xml", port)
        check(code == 0, "OPTIONS %s: its answer did not come back by the Via:\n%s" % (way, out[-3000:]))
        code, out = sipp_client(work, "call-" + way.split()[0], "uac_no_record_route.xml", port)
        check(code == 0, "the call %s without a route set:\n%s" % (way, out[-3000:]))
    wait_count(peer, r"^channel \d+ call \d+: ", 2, 30)
    # Our answers reached the proxy, which relayed them.
    ours = r"from 127\.0\.0\.1:%d/udp" % peer.port
    for answer in ("200 OPTIONS", "200 INVITE", "481 BYE", "200 BYE"):
        check(proxy.count(r"REPLY %s %s" % (answer, ours)) >= 1, "no %s of ours through the proxy:\n%s" %
              (answer, proxy.text()[-3000:]))
    check(proxy.count(r"REPLY 408") == 0, "the proxy timed out:\n" + proxy.text()[-3000:])
    check(peer.count(r"^channel \d+ call \d+: ") == 2, "ends seen: %s" % peer.lines)

    # A keep-alive over UDP, then a request that shows it was read past.
    before = engine_logs(work + "/answer")
    keep = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    keep.sendto(b"\r\n\r\n", ("127.0.0.1", peer.port))
    keep.close()
    code, out = sipp_client(work, "options-after", "options_via.xml", peer.port)
    check(code == 0, "OPTIONS after the keep-alive:\n" + out[-3000:])
    peer.stop()
    proxy.stop()
    added = "".join(text[len(before.get(name, "")):] for name, text in engine_logs(work + "/answer").items())
    check(not re.search(r"Malformed|not three words|=>'\s*' from", added),
          "the keep-alive left log lines:\n" + added[-3000:])
    print("OPTIONS and a call without a route set, through kamailio and straight: every answer back by the Via "
          "(200 OPTIONS, 200 INVITE, 481 to a BYE of another tag, 200 BYE relayed by the proxy, no 408); "
          "a CRLF keep-alive left no log line")


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    bindir, case = os.path.abspath(sys.argv[1]), sys.argv[2]
    cases = {
        "udp": lambda work: case_engines(bindir, work, False),
        "tcp": lambda work: case_engines(bindir, work, True),
        "softphone": lambda work: case_softphone(bindir, work),
        "answers": lambda work: case_answers(bindir, work),
    }
    if case not in cases or shutil.which("kamailio") is None:
        print(__doc__)
        return 2
    work = tempfile.mkdtemp(prefix="vesk-sip-proxy-")
    print("working folder " + work)
    cases[case](work)
    subprocess.run(["rm", "-rf", work])
    return 0


if __name__ == "__main__":
    sys.exit(main())
