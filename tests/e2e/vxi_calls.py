#!/usr/bin/env python3
"""The VoiceXML link end to end: wellhost runs a call handler on callwire and
mediawire, the VoiceXML service (scriptgate) and, where a case needs speech,
the MRCP link to the simulator mrcp; pages and audio come from the HTTP peer
outside/openvxi/tests/vxi_http_server.py. Real peers call and judge: sipp
(its own scenarios), dev/sip-peer.sh call, tshark on what went over the wire,
sox on the audio.

    vxi_calls.py BINDIR CASE
    CASE: prompt | hangup | sip-peer | speech-testtone | speech-flite |
          refer | bad-pages | mrcp-down | bye-midway | file-leak
"""
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "dev"))
import free_port  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from capture_end import CaptureEnd  # noqa: E402
import rtp_capture  # noqa: E402

SCENARIOS = os.path.join(ROOT, "tests", "e2e", "sipp")
HTTP_PEER = os.path.join(ROOT, "outside", "openvxi", "tests", "vxi_http_server.py")
RUNNING = []  # programs to stop when a check fails


def fail(text):
    print("FAIL: " + text)
    for program in list(RUNNING):
        program.stop(quiet=True)
    sys.exit(1)


def check(condition, text):
    if not condition:
        fail(text)


def run(args, cwd, seconds=120, errors=True, env=None):
    try:
        done = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT if errors else subprocess.DEVNULL, text=True, timeout=seconds,
                              env=env)
    except subprocess.TimeoutExpired:
        fail("%s did not end" % args[0])
    return done.returncode, done.stdout


class Program:
    """A program whose output lines are collected as they come."""

    def __init__(self, args, cwd, name, stdin=True, env=None):
        self.name = name
        self.proc = subprocess.Popen(args, cwd=cwd, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        RUNNING.append(self)
        self.lines = []
        self.fresh = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            self.fresh.put(line)
        self.fresh.put(None)

    def type(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def find(self, pattern):
        for line in self.lines:
            match = re.search(pattern, line)
            if match:
                return match
        return None

    def count(self, pattern):
        return sum(1 for line in self.lines if re.search(pattern, line))

    def wait_line(self, pattern, seconds, times=1):
        end = time.monotonic() + seconds
        while self.count(pattern) < times:
            left = end - time.monotonic()
            try:
                if left <= 0 or self.fresh.get(timeout=left) is None:
                    fail("%s never showed '%s' (%d times):\n%s" % (self.name, pattern, times, "\n".join(self.lines[-80:])))
            except queue.Empty:
                fail("%s never showed '%s':\n%s" % (self.name, pattern, "\n".join(self.lines[-80:])))
        return self.find(pattern)

    def stop(self, quiet=False):
        if self in RUNNING:
            RUNNING.remove(self)
        if self.proc.poll() is None:
            try:
                if self.proc.stdin:
                    self.proc.stdin.close()
            except OSError:
                pass
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def http_peer(work, root):
    log = os.path.join(work, "http.log")
    peer = Program([sys.executable, HTTP_PEER, "--root", root, "--log", log], work, "http peer")
    port = int(peer.wait_line(r"^PORT (\d+)", 30).group(1))
    return peer, port, log


def mrcp_simulator(bindir, work, engine):
    folder = os.path.join(work, "mrcp")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "class.xml"), "w") as f:
        f.write("<ClassConfig><Configuration Name=\"mrcp\"><Environment Port=\"0\" LocalIpAddress=\"127.0.0.1\" "
                "TtsTechnology=\"%s\" AsrTechnology=\"testgrammar\" TtsChannels=\"2\" AsrChannels=\"2\" "
                "RecognizeRtpPortBase=\"0\" SpeakRtpPortBase=\"0\"/><Rtp Streamers=\"1\" LowMark=\"10\" HighMark=\"20\" "
                "ExpectedDtmfPayload=\"101\"/><Sip Middleman=\"true\" ViaIp=\"127.0.0.1\"/><Services><Lines "
                "Instance=\"mrcp\" CallControl=\"callwire\" Media=\"mediawire\"/></Services></Configuration>"
                "</ClassConfig>\n" % engine)
    simulator = Program([os.path.join(bindir, "mrcp"), "mrcp"], folder, "mrcp")
    port = int(simulator.wait_line(r"listening on port (\d+)", 60).group(1))
    return simulator, port


class Host:
    """wellhost with the call handler "front" (callwire and mediawire on a
    free SIP port) and the VoiceXML service "vxi"; speech: the MRCP link's
    service "tts" to a simulator on that port (or a port nobody serves);
    the call handler has front channels (one more than the VoiceXML
    sessions by default)."""

    def __init__(self, bindir, work, channels=4, speech_port=None, vxi="", environment="", services="", front=None):
        self.folder = os.path.join(work, "host")
        os.makedirs(os.path.join(self.folder, "vxml_scripts"), exist_ok=True)
        self.port = free_port.sip_port()
        check(self.port is not None, "no free SIP port")
        # The call handler's RTP ports: a free block; the VoiceXML service
        # asks for speech ports the system picks.
        front = channels + 1 if front is None else front
        rtp = free_port.rtp_block(2 * front + 2)
        check(rtp is not None, "no free RTP block")
        tts = ""
        if speech_port is not None:
            tts = ("<Tts Instance=\"tts\" Capability=\"Speak,tts-a\" Handler=\"speechlane\" Capacity=\"%d\" "
                   "Host=\"127.0.0.1\" Port=\"%d\"/>" % (channels, speech_port))
        with open(os.path.join(self.folder, "class.xml"), "w") as f:
            f.write("<VeskConfig><Configuration Name=\"well\">"
                    "<Log Level=\"Info\" Flush=\"true\"/>"
                    "<Sip UdpPort=\"%d\" ViaIp=\"127.0.0.1\" Middleman=\"true\"/>"
                    # Telephone events as sipp's captures and our peers send them.
                    "<Rtp ExpectedDtmfPayload=\"101\"/>"
                    "<Environment InetCacheSize=\"10\" InetCacheTimeout=\"60\"/>"
                    "<Services>"
                    "<Front Instance=\"front\" CallControl=\"callwire\" Media=\"mediawire\" Handler=\"chanbridge\" "
                    "Capability=\"CallHandler\" Remote=\"vxi\" Capacity=\"%d\">"
                    "<Environment SpeakRtpPortBase=\"%d\"/></Front>"
                    "<Vxi Instance=\"vxi\" CallControl=\"remote\" Controller=\"speechhub\" Handler=\"scriptgate\" "
                    "Type=\"vxi\" Capacity=\"%d\" DefaultSpeakCapability=\"tts-a\" %s>"
                    "<Environment SpeakRtpPortBase=\"0\" SpeakSdpAddr=\"127.0.0.1\" RecogSdpAddr=\"127.0.0.1\" %s/>"
                    "</Vxi>%s%s"
                    "</Services></Configuration></VeskConfig>\n"
                    % (self.port, front, rtp, channels + 1, vxi, environment, tts, services))
        shutil.copy(os.path.join(bindir, "defaults.xml"), self.folder)
        self.proc = Program([os.path.join(bindir, "wellhost"), "well"], self.folder, "wellhost")
        count = 2 + (1 if speech_port is not None else 0) + services.count("Instance=")
        # "up" once every service takes calls (the VoiceXML sessions'
        # interpreters run by then): the cases call at once.
        self.proc.wait_line("^up %d services" % count, 120)
        self.proc.type("set log flush true")

    def page(self, name, url):
        """vxml_scripts/NAME.vxml goes on to the page at url."""
        with open(os.path.join(self.folder, "vxml_scripts", name + ".vxml"), "w") as f:
            f.write("<?xml version=\"1.0\"?><vxml version=\"2.1\" xmlns=\"http://www.w3.org/2001/vxml\">"
                    "<form><block><goto next=\"%s\"/></block></form></vxml>\n" % url)

    def returns(self):
        """The page results the service counted: text -> count."""
        before = len(self.proc.lines)
        self.asked = getattr(self, "asked", 0) + 1
        self.proc.type("client vxi returns")
        # The lines come before wellhost's answer to a command it does not
        # know, one of its own each time (an earlier one is no answer).
        marker = "returns-end-%d" % self.asked
        self.proc.type(marker)
        self.proc.wait_line(r"error: unknown command '%s'" % marker, 10)
        results = {}
        for line in self.proc.lines[before:]:
            match = re.match(r"^'(.*)'\s* - (\d+)$", line)
            if match:
                results[match.group(1)] = int(match.group(2))
        return results

    def log_text(self):
        texts = []
        for folder, _, files in os.walk(os.path.join(self.folder, "logs")):
            for name in files:
                with open(os.path.join(folder, name), errors="replace") as f:
                    texts.append(f.read())
        return "\n".join(texts)

    def stop(self):
        self.proc.type("exit")
        try:
            code = self.proc.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            fail("wellhost did not exit")
        RUNNING.remove(self.proc)
        check(code == 0, "wellhost ended with %d:\n%s" % (code, "\n".join(self.proc.lines[-60:])))


def sipp(host, folder, scenario, service, calls=1, rate=10, media_port=None, more=(), seconds=60):
    os.makedirs(folder, exist_ok=True)
    args = ["sipp", "-sf", os.path.join(SCENARIOS, scenario), "-s", service, "-i", "127.0.0.1", "-t", "u1",
            "-m", str(calls), "-r", str(rate), "-nostdin", "-timeout", "%ds" % seconds, "-timeout_error", "-trace_err"]
    if media_port:
        args += ["-mp", str(media_port)]
    args += list(more) + ["127.0.0.1:%d" % host.port]
    code, out = run(args, folder, seconds + 60)
    counts = {}
    for name in ("Successful call", "Failed call"):
        found = re.findall(r"%s\s*\|\s*\d+\s*\|\s*(\d+)" % name, out)
        counts[name] = int(found[-1]) if found else -1
    return code, counts, out


class Capture:
    """dumpcap on loopback for UDP of the given ports."""

    def __init__(self, work, ports):
        self.path = os.path.join(work, "capture.pcapng")
        self.end = CaptureEnd()
        bpf = "udp and (%s)" % " or ".join(["port %d" % p for p in ports] + [self.end.capture_filter()])
        self.proc = subprocess.Popen(["dumpcap", "-q", "-i", "lo", "-f", bpf, "-w", self.path],
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stderr.readline()
        check("Capturing on" in line, "dumpcap did not start: " + line)

    def stop(self):
        """Once the capture holds our end datagram, sent after the traffic,
        it holds every packet before it: then it stops."""
        check(self.end.finish(self.proc, self.path), "the capture did not take its last datagram")


def tshark(path, display_filter, fields):
    args = ["tshark", "-r", path] + rtp_capture.TSHARK_RTP + ["-Y", display_filter, "-T", "fields"]
    for field in fields:
        args += ["-e", field]
    code, out = run(args, ROOT, errors=False)
    check(code == 0, "tshark failed: " + out)
    return [line.split("\t") for line in out.splitlines() if line.strip()]


def our_rtp(path, media_port):
    """The RTP payload we sent to the caller's media port, in order."""
    rows = tshark(path, "rtp && udp.dstport == %d" % media_port, ["frame.time_relative", "rtp.p_type", "rtp.payload"])
    return [row for row in rows if len(row) == 3]


def ulaw_of(work, text_or_none, seconds=None):
    """A u-law prompt: Flite's words, or a tone."""
    wav = os.path.join(work, "prompt.wav")
    raw = os.path.join(work, "prompt.ulaw")
    if text_or_none:
        code, out = run(["flite", "-t", text_or_none, "-o", wav], work)
        check(code == 0, "flite failed: " + out)
        code, out = run(["sox", wav, "-r", "8000", "-c", "1", "-e", "u-law", "-t", "raw", raw], work)
    else:
        code, out = run(["sox", "-n", "-r", "8000", "-c", "1", "-e", "u-law", "-t", "raw", raw, "synth",
                         str(seconds), "sine", "440"], work)
    check(code == 0, "sox failed: " + out)
    with open(raw, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def vxml(body):
    return ("<?xml version=\"1.0\"?><vxml version=\"2.1\" xmlns=\"http://www.w3.org/2001/vxml\">%s</vxml>\n" % body)


# ---------------------------------------------------------------------------

def case_prompt(bindir, work):
    """sipp calls (uac_pcap, -s hello); the page from the HTTP peer plays
    prompts/hello.ulaw (over HTTP) and exits: tshark finds the file's bytes
    in our RTP, in order, and our BYE after them; 20 calls fetch the prompt
    once; the page's result is counted."""
    root = os.path.join(work, "www")
    audio = ulaw_of(work, "hello, this is the voice x m l link")
    write(os.path.join(root, "prompts", "hello.ulaw"), audio)
    write(os.path.join(root, "hello.vxml"),
          vxml("<form><block><prompt><audio src=\"prompts/hello.ulaw\"/></prompt>"
               "<exit expr=\"'played hello'\"/></block></form>"))
    peer, port, log = http_peer(work, root)
    host = Host(bindir, work, channels=24)
    host.page("hello", "http://127.0.0.1:%d/hello.vxml" % port)
    media = free_port.sipp_media_port()
    capture = Capture(work, [host.port, media])
    code, counts, out = sipp(host, os.path.join(work, "sipp1"), "uac_pcap.xml", "hello", media_port=media)
    capture.stop()
    rows = our_rtp(capture.path, media)
    check(rows, "no RTP of ours reached the caller")
    payload = bytes.fromhex("".join(row[2].replace(":", "") for row in rows if row[1] == "0"))
    check(audio in payload, "the prompt's %d bytes are not in our %d bytes of PCMU" % (len(audio), len(payload)))
    last_prompt = None
    sent = 0
    for row in rows:
        chunk = bytes.fromhex(row[2].replace(":", ""))
        if row[1] == "0" and sent < len(audio) and chunk and audio.find(chunk) >= 0:
            last_prompt = float(row[0])
            sent += len(chunk)
    byes = tshark(capture.path, "sip.Method == \"BYE\" && udp.srcport == %d" % host.port, ["frame.time_relative"])
    check(byes, "no BYE of ours in the capture")
    check(last_prompt is not None and float(byes[0][0]) > last_prompt,
          "our BYE (%s) came before the prompt's end (%s)" % (byes[0][0], last_prompt))
    # 20 calls at once: the prompt is fetched once.
    code, counts, out = sipp(host, os.path.join(work, "sipp20"), "uac_pcap.xml", "hello", calls=20, rate=50)
    with open(log) as f:
        fetches = [line for line in f if "/prompts/hello.ulaw" in line and line.startswith("GET")]
    check(len(fetches) == 1, "the prompt was fetched %d times for 21 calls" % len(fetches))
    host.proc.wait_line(r"^vxi \d+ CE_USER_EVENT VxiSessionClear", 60, times=21)
    results = host.returns()
    check(results.get("played hello", 0) == 21, "results: %s\n%s" % (results, "\n".join(host.proc.lines[-40:])))
    host.stop()
    peer.stop()


def page_host(bindir, work, pages, channels=4, speech_port=None, environment="", vxi="", services=""):
    """An HTTP peer serving pages (name -> text, with prompts/hello.ulaw),
    and a host whose vxml_scripts/NAME.vxml goes on to each of them."""
    root = os.path.join(work, "www")
    for name, text in pages.items():
        write(os.path.join(root, name), text)
    peer, port, log = http_peer(work, root)
    host = Host(bindir, work, channels=channels, speech_port=speech_port, environment=environment, vxi=vxi,
                services=services)
    for name in pages:
        if name.endswith(".vxml"):
            host.page(name[:-5], "http://127.0.0.1:%d/%s" % (port, name))
    return peer, port, log, host


def waiting_call(host, work, service, caller="<sip:sipp@127.0.0.1>", media_port=None):
    """One call that waits for our BYE: sipp's verdict."""
    code, counts, out = sipp(host, os.path.join(work, "sipp-" + re.sub(r"[^a-z0-9]", "_", service)),
                             "uac_wait_bye.xml", service, media_port=media_port, more=("-key", "caller", caller))
    return counts.get("Successful call") == 1, out


def case_hangup(bindir, work):
    """The caller hangs up while a prompt plays: the page hears
    connection.disconnect.hangup (its catch exits with a text of its own)
    and our audio stops."""
    tone = ulaw_of(work, None, seconds=20)
    peer, port, log, host = page_host(bindir, work, {
        "prompts/long.ulaw": tone,
        "hangup.vxml": vxml("<catch event=\"connection.disconnect.hangup\"><exit expr=\"'hung up'\"/></catch>"
                            "<form><block><prompt><audio src=\"prompts/long.ulaw\"/></prompt></block>"
                            "<transfer name=\"t\" dest=\"sip:nobody@127.0.0.1\"/></form>")})
    media = free_port.sipp_media_port()
    capture = Capture(work, [host.port, media])
    code, counts, out = sipp(host, os.path.join(work, "sipp"), "uac_pcap.xml", "hangup", media_port=media)
    check(counts.get("Successful call") == 1, "the caller's call failed:\n" + out)
    host.proc.wait_line(r"^vxi \d+ CE_USER_EVENT VxiSessionClear", 30)
    capture.stop()
    byes = tshark(capture.path, "sip.Method == \"BYE\" && udp.dstport == %d" % host.port, ["frame.time_relative"])
    check(byes, "the caller's BYE is not in the capture")
    rows = our_rtp(capture.path, media)
    late = [row for row in rows if float(row[0]) > float(byes[0][0]) + 1.0]
    check(rows and not late, "%d of our RTP packets went out more than 1 s after the BYE" % len(late))
    results = host.returns()
    check(results.get("hung up") == 1, "results: %s" % results)
    host.stop()
    peer.stop()


def case_sip_peer(bindir, work):
    """dev/sip-peer.sh calls twice; each call hears its prompt, and the
    caller ends it. Then a call whose page ends it at once: a call the far
    end ended after it connected is no failed call."""
    tone = ulaw_of(work, None, seconds=20)
    peer, port, log, host = page_host(bindir, work, {
        "prompts/long.ulaw": tone,
        "service.vxml": vxml("<catch event=\"connection.disconnect.hangup\"><exit expr=\"'peer'\"/></catch>"
                             "<form><block><prompt><audio src=\"prompts/long.ulaw\"/></prompt></block>"
                             "<transfer name=\"t\" dest=\"sip:nobody@127.0.0.1\"/></form>"),
        "short.vxml": vxml("<form><block><exit expr=\"'short'\"/></block></form>")})
    env = dict(os.environ, VESK_BIN=bindir, VESK_WORK=os.path.join(work, "peer"))
    code, out = run(["bash", os.path.join(ROOT, "dev", "sip-peer.sh"), "call", "127.0.0.1:%d" % host.port,
                     "--calls", "2"], work, 180, env=env)
    check(code == 0 and re.search(r"calls 2 connected 2 failed 0", out), "sip-peer:\n" + out)
    host.proc.wait_line(r"^vxi \d+ CE_USER_EVENT VxiSessionClear", 30, times=2)
    code, out = run(["bash", os.path.join(ROOT, "dev", "sip-peer.sh"), "call",
                     "sip:short@127.0.0.1:%d" % host.port], work, 180,
                    env=dict(env, VESK_WORK=os.path.join(work, "peer2")))
    check(code == 0 and re.search(r"calls 1 connected 1 failed 0", out), "sip-peer, the far end ends:\n" + out)
    host.proc.wait_line(r"^vxi \d+ CE_USER_EVENT VxiSessionClear", 30, times=3)
    results = host.returns()
    check(results.get("peer") == 2 and results.get("short") == 1, "results: %s" % results)
    host.stop()
    peer.stop()


def case_speech(bindir, work, engine):
    """The page speaks through the MRCP simulator (its engine's audio comes
    in on our speech stream and goes on to the caller): the caller's RTP
    from us holds that audio."""
    simulator, mrcp_port = mrcp_simulator(bindir, work, engine)
    peer, port, log, host = page_host(bindir, work, {
        "speak.vxml": vxml("<form><block><prompt>hello from the speech server</prompt>"
                           "<exit expr=\"'spoke'\"/></block></form>")}, speech_port=mrcp_port)
    media = free_port.sipp_media_port()
    capture = Capture(work, [media])
    ok, out = waiting_call(host, work, "speak", media_port=media)
    capture.stop()
    check(ok, "the call failed:\n" + out)
    rows = our_rtp(capture.path, media)
    ulaw = b"".join(bytes.fromhex(row[2].replace(":", "")) for row in rows if row[1] == "0")
    raw = os.path.join(work, "heard.ulaw")
    write(raw, ulaw)
    code, stat = run(["sox", "-t", "raw", "-r", "8000", "-e", "u-law", "-c", "1", raw, "-n", "stat"], work)
    check(code == 0, "sox failed: " + stat)
    rms = float(re.search(r"RMS\s+amplitude:\s+([0-9.]+)", stat).group(1))
    length = float(re.search(r"Length \(seconds\):\s+([0-9.]+)", stat).group(1))
    check(rms > 0.01 and length > 0.5, "the caller heard %.2f s at RMS %.4f:\n%s" % (length, rms, stat))
    results = host.returns()
    check(results.get("spoke") == 1, "results: %s" % results)
    host.stop()
    peer.stop()
    simulator.stop()


def case_refer(bindir, work):
    """A blind transfer: the caller (refer_target) gets our REFER to the
    target, accepts it and reports its progress, then hears our BYE; the
    page hears that the call was transferred (it says so a moment later,
    so the progress reports still find the call). A page that exits as
    soon as the transfer is accepted ends the call with our BYE too
    (refer_bye: no progress report comes first)."""
    tone = ulaw_of(work, None, seconds=2)
    transfer = ("<form><transfer name=\"t\" dest=\"sip:target@127.0.0.1\" bridge=\"false\">"
                "<filled><exit expr=\"'status ' + t\"/></filled></transfer></form>")
    peer, port, log, host = page_host(bindir, work, {
        "prompts/after.ulaw": tone,
        "service.vxml": vxml("<catch event=\"connection.disconnect.transfer\">"
                             "<prompt><audio src=\"prompts/after.ulaw\"/></prompt>"
                             "<exit expr=\"'transferred'\"/></catch>" + transfer),
        "quick.vxml": vxml("<catch event=\"connection.disconnect.transfer\"><exit expr=\"'quick'\"/></catch>" +
                           transfer)})
    code, counts, out = sipp(host, os.path.join(work, "sipp"), "refer_target.xml", "service")
    check(counts.get("Successful call") == 1, "refer_target failed:\n" + out)
    host.proc.wait_line(r"^vxi \d+ CE_USER_EVENT VxiSessionClear", 30)
    code, counts, out = sipp(host, os.path.join(work, "sipp-quick"), "refer_bye.xml", "quick")
    check(counts.get("Successful call") == 1, "refer_bye got no BYE of ours:\n" + out)
    host.proc.wait_line(r"^vxi \d+ CE_USER_EVENT VxiSessionClear", 30, times=2)
    results = host.returns()
    check(results == {"transferred": 1, "quick": 1}, "results: %s" % results)
    host.stop()
    peer.stop()


def case_bad_pages(bindir, work):
    """Pages that cannot run, prompts that cannot play, hostile call data:
    each call is released (sipp gets our BYE), one clear line tells why,
    nothing waits without end."""
    peer, port, log, host = page_host(bindir, work, {
        "badgoto.vxml": vxml("<form><block><goto next=\"/status/500\"/></block></form>"),
        "stall.vxml": vxml("<property name=\"fetchtimeout\" value=\"2s\"/>"
                           "<form><block><goto next=\"/slow?s=30\"/></block></form>"),
        "prompts/empty.ulaw": b"",
        "noprompt.vxml": vxml("<form><block><prompt><audio src=\"/status/404\"/></prompt>"
                              "<prompt><audio src=\"/slow?s=30\"/></prompt>"
                              "<prompt><audio src=\"prompts/empty.ulaw\"/></prompt>"
                              "<exit expr=\"'went on'\"/></block></form>"),
        "ani.vxml": vxml("<form><block><exit expr=\"telephone.ani\"/></block></form>")})
    write(os.path.join(host.folder, "vxml_scripts", "malformed.vxml"), "<vxml version=\"2.1\"><form><block>")
    write(os.path.join(host.folder, "vxml_scripts", "default.vxml"),
          vxml("<form><block><exit expr=\"'default'\"/></block></form>"))
    host.page("gone", "http://127.0.0.1:%d/status/404" % port)
    for service in ("malformed", "missing", "gone", "badgoto", "stall", "noprompt", "%2e%2e%2fetc%2fpasswd"):
        ok, out = waiting_call(host, work, service)
        check(ok, "call '%s' was not released:\n%s" % (service, out))
    hostile = "\"x';pwned=1;'\\<y>\" <sip:a'b@127.0.0.1>"
    ok, out = waiting_call(host, work, "ani", caller=hostile)
    check(ok, "the hostile caller's call was not released:\n" + out)
    host.proc.wait_line(r"^vxi \d+ CE_USER_EVENT VxiSessionClear", 60, times=8)
    text = host.log_text()
    check("Vxi page exited, result ''/53" in text, "no run result 53 for the malformed page")
    check("Vxi page exited, result ''/52" in text, "no run result 52 for the missing page")
    check("malformed document" in text and "cannot fetch vxml_scripts/missing.vxml" in text,
          "no line says why the malformed and the missing page did not run")
    check("error.badfetch.http.500" in text and "error.badfetch.http.404" in text,
          "no error.badfetch.http.500 or .404 in the logs")
    results = host.returns()
    check(results.get("went on") == 1, "the page did not go on past its failed prompts: %s" % results)
    check(results.get("default") == 1, "the page that leaves its folder did not run default.vxml: %s" % results)
    check(any(key.startswith("\"x';pwned=1;'") for key in results), "the hostile ani came back changed: %s" % results)
    host.stop()
    peer.stop()


def case_file_leak(bindir, work):
    """Pages from the HTTP peer name files of the host. A rooted audio name
    is fetched from the page's own server: the caller hears the server's
    bytes, never the host's file of that path. An audio or a goto with a
    file: URL is refused with error.badfetch (the page says so). A local
    page whose application root comes from the network lends the root none
    of its rights: the root's rooted name of a host prompt is asked of the
    root's server, its file: URL is refused. Nothing of the host's files
    reaches the caller's RTP."""
    secret = os.path.join(work, "secret")
    local = os.urandom(4000)
    write(os.path.join(secret, "marker.ulaw"), local)
    # A prompt of the host's own, where its local pages may name it.
    prompt = os.path.join(work, "host", "prompts", "marker.ulaw")
    write(prompt, local)
    served = ulaw_of(work, None, seconds=1)
    refused = "<catch event=\"error.badfetch\"><exit expr=\"'%s refused'\"/></catch>"
    root_plays = "<catch event=\"play.%s\"><prompt><audio src=\"%s\"/></prompt><exit expr=\"'root played'\"/></catch>"
    peer, port, log, host = page_host(bindir, work, {
        secret.lstrip("/") + "/marker.ulaw": served,
        prompt.lstrip("/"): served,
        "approot.vxml": vxml(refused % "root audio" + root_plays % ("rooted", prompt) +
                             root_plays % ("file", "file://" + prompt)),
        "rooted.vxml": vxml("<form><block><prompt><audio src=\"%s/marker.ulaw\"/></prompt>"
                            "<exit expr=\"'rooted played'\"/></block></form>" % secret),
        "fileaudio.vxml": vxml(refused % "audio" + "<form><block><prompt><audio src=\"file://%s/marker.ulaw\"/>"
                               "</prompt><exit expr=\"'local played'\"/></block></form>" % secret),
        "filegoto.vxml": vxml(refused % "goto" + "<form><block><goto next=\"file://%s/vxml_scripts/local.vxml\"/>"
                              "</block></form>" % os.path.join(work, "host"))})
    write(os.path.join(host.folder, "vxml_scripts", "local.vxml"),
          vxml("<form><block><exit expr=\"'local page ran'\"/></block></form>"))
    for event in ("rooted", "file"):
        write(os.path.join(host.folder, "vxml_scripts", "leaf" + event + ".vxml"),
              "<?xml version=\"1.0\"?><vxml version=\"2.1\" xmlns=\"http://www.w3.org/2001/vxml\" "
              "application=\"http://127.0.0.1:%d/approot.vxml\"><form><block><throw event=\"play.%s\"/></block>"
              "</form></vxml>\n" % (port, event))
    media = free_port.sipp_media_port()
    capture = Capture(work, [media])
    services = ("rooted", "fileaudio", "filegoto", "leafrooted", "leaffile")
    for service in services:
        ok, out = waiting_call(host, work, service, media_port=media)
        check(ok, "the call to '%s' was not released:\n%s" % (service, out))
    host.proc.wait_line(r"^vxi \d+ CE_USER_EVENT VxiSessionClear", 60, times=len(services))
    capture.stop()
    payload = b"".join(bytes.fromhex(row[2].replace(":", "")) for row in our_rtp(capture.path, media) if row[1] == "0")
    check(served in payload, "the page's server's %d bytes are not in our %d bytes of PCMU" % (len(served), len(payload)))
    check(local[:320] not in payload, "the host's file reached the caller")
    with open(log) as f:
        asked = [line.strip() for line in f]
    check("GET %s/marker.ulaw" % secret in asked, "the rooted name was not asked of the page's server: %s" % asked)
    check("GET %s" % prompt in asked, "the root's rooted name was not asked of its server: %s" % asked)
    results = host.returns()
    check(results == {"rooted played": 1, "audio refused": 1, "goto refused": 1, "root played": 1,
                      "root audio refused": 1}, "results: %s" % results)
    host.stop()
    peer.stop()


def my_address():
    """The address the host takes for its own (its first interface that is
    up and not loopback, else its name's): bridged transfers are for pages
    whose ExtendedTransfers names it."""
    code, out = run(["ip", "-4", "-o", "addr", "show", "up"], ROOT, errors=False)
    for line in out.splitlines():
        words = line.split()
        if "inet" in words:
            address = words[words.index("inet") + 1].split("/")[0]
            if not address.startswith("127."):
                return address
    return socket.gethostbyname(socket.gethostname())


def case_bye_midway(bindir, work):
    """The caller hangs up while the page waits for a stalled page fetch,
    and while it waits for the end of a bridged transfer: the BYE is
    answered at once, the wait ends (the fetch is given up, long before its
    fetchtimeout) and the page hears the hangup."""
    hangup = "<catch event=\"connection.disconnect.hangup\"><exit expr=\"'hung up'\"/></catch>"
    peer, port, log, host = page_host(bindir, work, {
        "fetching.vxml": vxml("<property name=\"fetchtimeout\" value=\"25s\"/>" + hangup +
                              "<form><block><goto next=\"/slow?s=30\"/></block></form>"),
        "transferring.vxml": vxml(hangup + "<form><transfer name=\"t\" dest=\"sip:target@127.0.0.1\" "
                                  "bridge=\"true\" connecttimeout=\"20s\"><filled><exit expr=\"'status ' + t\"/>"
                                  "</filled></transfer></form>")},
        environment="ExtendedTransfers=\"%s\"" % my_address())
    for times, service in enumerate(("fetching", "transferring"), 1):
        code, counts, out = sipp(host, os.path.join(work, "sipp-" + service), "uac_bye_midway.xml", service)
        check(counts.get("Successful call") == 1, "our side did not answer the BYE (%s):\n%s" % (service, out))
        host.proc.wait_line(r"^vxi \d+ CE_USER_EVENT VxiSessionClear", 30, times=times)
    text = host.log_text()
    check("cannot fetch /slow?s=30" in text and "given up" in text, "no line says the stalled fetch was given up")
    results = host.returns()
    # Both pages hear the hangup (not the fetch's error.badfetch).
    check(results == {"hung up": 2}, "results: %s" % results)
    host.stop()
    peer.stop()


def case_mrcp_down(bindir, work):
    """The speech server never answers: the call's page stops 11,003 ms after
    it asked for the synthesizer, with the error alarm, and the call is
    released."""
    nobody = free_port.sip_port()
    peer, port, log, host = page_host(bindir, work, {
        "speak.vxml": vxml("<form><block><prompt>nobody speaks</prompt><exit expr=\"'spoke'\"/></block></form>")},
        speech_port=nobody)
    start = time.monotonic()
    ok, out = waiting_call(host, work, "speak")
    took = time.monotonic() - start
    check(ok, "the call was not released:\n" + out)
    check(10.5 < took < 40, "the call took %.1f s" % took)
    text = host.log_text()
    check("Unable to change endpoint, requesting stop" in text, "no line says why the page stopped")
    host.stop()
    peer.stop()


CASES = {
    "prompt": case_prompt,
    "hangup": case_hangup,
    "sip-peer": case_sip_peer,
    "speech-testtone": lambda bindir, work: case_speech(bindir, work, "testtone"),
    "speech-flite": lambda bindir, work: case_speech(bindir, work, "flite"),
    "refer": case_refer,
    "bad-pages": case_bad_pages,
    "mrcp-down": case_mrcp_down,
    "bye-midway": case_bye_midway,
    "file-leak": case_file_leak,
}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CASES:
        print(__doc__)
        return 2
    bindir = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="vxi-calls-")
    try:
        CASES[sys.argv[2]](bindir, work)
    except SystemExit:
        print("work folder kept: " + work)
        raise
    shutil.rmtree(work, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
