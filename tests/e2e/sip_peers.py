#!/usr/bin/env python3
"""Real SIP peers against the answering peer (dev/sip-peer.sh answer) on
127.0.0.1: sipp's own callers under load, a sipp caller replaying sipp's
shipped A-law and RFC 2833 captures, baresip calling with a tone, and tshark
watching one call; and the calling peer (dev/sip-peer.sh call) calling
baresip, which answers by itself, with tshark watching.

    sip_peers.py BINDIR CASE
    CASE: load-u1 | load-t1 | load-tn | regexp | no-record | pcap | tshark | baresip | baresip-answers |
          linphone-answers | linphone-calls

Every port is checked free, below the ports the system hands out for port 0
(dev/free_port.py); every wait is for an output line or a process end,
bounded."""
import glob
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "dev"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import free_port  # noqa: E402
import rtp_capture  # noqa: E402
from capture_end import CaptureEnd  # noqa: E402
from waiting import poll_until, wait_for  # noqa: E402
SCENARIOS = os.path.join(ROOT, "tests", "e2e", "sipp")
CAPTURES = "/usr/share/sip-tester"
CHANNELS = 16


RUNNING = []  # peers to stop when a check fails


def fail(text):
    print("FAIL: " + text)
    for peer in RUNNING:
        peer.end()
    sys.exit(1)


def check(condition, text):
    if not condition:
        fail(text)


def free_sip_port(tls_next=False):
    """A port free for UDP and TCP, below the ports the system hands out for
    port 0 (see dev/free_port.py)."""
    port = free_port.sip_port(tls_next)
    check(port is not None, "no free port")
    return port


def free_udp_range(count):
    """An even port starting count free UDP ports, below the ports the
    system hands out for port 0."""
    base = free_port.rtp_block(count)
    check(base is not None, "no free port range")
    return base


class Peer:
    """dev/sip-peer.sh answer with the programs of BINDIR; its shown lines
    are collected."""

    def __init__(self, bindir, work, tcp=False, extra=(), env=None):
        self.port = free_sip_port()
        self.base = free_udp_range(2 * CHANNELS + 4)
        self.work = work
        args = ["bash", os.path.join(ROOT, "dev", "sip-peer.sh"), "answer", "--port", str(self.port),
                "--channels", str(CHANNELS), "--rtp-base", str(self.base)]
        if tcp:
            args.append("--tcp")
        args += list(extra)
        env = dict(os.environ, VESK_BIN=bindir, VESK_WORK=work, **(env or {}))
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
        RUNNING.append(self)
        self.lines = []
        self.fresh = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_line("sip-peer: ready", 120)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            self.fresh.put(line)
        self.fresh.put(None)

    def wait_line(self, pattern, seconds):
        """Waits until a shown line matches pattern (a regular expression)."""
        if not self.wait_count(pattern, 1, seconds):
            fail("the peer never showed '%s':\n%s" % (pattern, "\n".join(self.lines)))

    def wait_count(self, pattern, count, seconds):
        """Waits, line by line as they come, until count shown lines match
        pattern; false when the peer's output ended or seconds passed first."""
        end = time.monotonic() + seconds
        while self.count(pattern) < count:
            left = end - time.monotonic()
            try:
                if left <= 0 or self.fresh.get(timeout=left) is None:
                    return self.count(pattern) >= count
            except queue.Empty:
                return self.count(pattern) >= count
        return True

    def count(self, pattern):
        return sum(1 for line in self.lines if re.search(pattern, line))

    def end(self):
        """Stops the peer whatever its state (a failed check)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=120)
            except subprocess.TimeoutExpired:
                self.proc.kill()

    def stop(self):
        RUNNING.remove(self)
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("the peer did not stop")
        check(code == 0, "the peer ended with %d:\n%s" % (code, "\n".join(self.lines)))


def run(args, cwd, seconds=120, errors=True, env=None):
    """Runs a program to its end: its exit code and output (with its
    error output unless errors is False)."""
    try:
        done = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT if errors else subprocess.DEVNULL, text=True,
                              timeout=seconds, env=env)
    except subprocess.TimeoutExpired:
        fail("%s did not end" % args[0])
    return done.returncode, done.stdout


def sipp(peer, folder, scenario_args, transport="u1", calls=1, rate=10, more=()):
    os.makedirs(folder, exist_ok=True)
    args = ["sipp"] + scenario_args + ["-i", "127.0.0.1", "-t", transport, "-m", str(calls), "-r", str(rate),
                                       "-max_socket", "200", "-nostdin", "-timeout", "90s", "-timeout_error"]
    # sipp's own choice of a port when 5060 is taken looks at UDP alone: two
    # TCP callers at once both took 5060 and one could not listen.
    args += ["-p", str(free_sip_port())] + list(more) + ["-trace_err", "127.0.0.1:%d" % peer.port]
    code, out = run(args, folder)
    counts = {}
    for name in ("Successful call", "Failed call"):
        found = re.findall(r"%s\s*\|\s*\d+\s*\|\s*(\d+)" % name, out)
        counts[name] = int(found[-1]) if found else -1
    # What sipp logged of its errors goes with its output (a failure shows
    # why a caller gave up, not only its last screen).
    for name in sorted(glob.glob(os.path.join(folder, "*_errors.log"))):
        with open(name, errors="replace") as f:
            out += "\n--- %s ---\n%s" % (os.path.basename(name), f.read()[-3000:])
    return code, counts, out


def shown(out):
    """sipp's output for a failure: its start (why it stopped early) and its end."""
    return out if len(out) <= 6000 else out[:2000] + "\n[...]\n" + out[-4000:]


def linear(data, width_in, law):
    convert = audioop.alaw2lin if law == "alaw" else audioop.ulaw2lin
    raw = convert(data, 2)
    return [int.from_bytes(raw[i:i + 2], "little", signed=True) for i in range(0, len(raw), 2)]


def wav_body(path):
    """The bytes of a WAVE file's data chunk."""
    with open(path, "rb") as f:
        data = f.read()
    at = 12
    while at + 8 <= len(data):
        size = int.from_bytes(data[at + 4:at + 8], "little")
        if data[at:at + 4] == b"data":
            return data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    return b""


def capture_payloads(path, payload_type):
    """The RTP payloads of one payload type in a capture, in order."""
    code, out = run(["tshark", "-r", path] + rtp_capture.TSHARK_RTP + ["-Y", "rtp.p_type == %d" % payload_type,
                     "-T", "fields", "-e", "rtp.payload"], ROOT, errors=False)
    check(code == 0, "tshark could not read %s" % path)
    return b"".join(bytes.fromhex(line.replace(":", "")) for line in out.split())


def holds(recording, reference):
    """True when the recording holds the reference audio (both linear):
    some alignment where the reference's first 2 s match within G.711's
    error."""
    window = reference[800:800 + 16000]
    energy = sum(abs(v) for v in window) or 1
    best = None
    # Coarse, every 10 samples (the recording may begin with any length of
    # silence before the first packet); then fine.
    for shift in range(0, len(recording) - len(window), 10):
        error = sum(abs(recording[shift + i] - window[i]) for i in range(0, len(window), 40))
        if best is None or error < best[0]:
            best = (error, shift)
    if best is None:
        return False
    start = max(0, best[1] - 10)
    for shift in range(start, min(best[1] + 10, len(recording) - len(window))):
        error = sum(abs(recording[shift + i] - window[i]) for i in range(len(window)))
        if error < 0.08 * energy:
            return True
    return False


# ---- cases ----------------------------------------------------------------

def case_load(bindir, work, transport):
    """sipp's own caller: 50 calls at 10 calls/s, none failed."""
    peer = Peer(bindir, work + "/peer", tcp=transport != "u1")
    code, counts, out = sipp(peer, work + "/sipp", ["-sn", "uac"], transport, calls=50, rate=10)
    check(code == 0 and counts["Successful call"] == 50 and counts["Failed call"] == 0,
          "sipp -sn uac -t %s: %s\n%s" % (transport, counts, shown(out)))
    peer.wait_line(r"^channel \d+ call \d+: digits ", 30)
    peer.stop()
    print("50 of 50 calls over %s" % transport)


def case_regexp(bindir, work):
    """sipp's regular-expression caller: 50 calls at 10 calls/s."""
    peer = Peer(bindir, work + "/peer")
    code, counts, out = sipp(peer, work + "/sipp", ["-sn", "regexp"], calls=50, rate=10)
    check(code == 0 and counts["Successful call"] == 50 and counts["Failed call"] == 0,
          "sipp -sn regexp: %s\n%s" % (counts, shown(out)))
    peer.stop()
    print("50 of 50 regexp calls")


def case_no_record(bindir, work):
    """--no-record: sipp's caller answered 10 times, every call's line says
    "recording off" and no recording is made."""
    peer = Peer(bindir, work + "/peer", extra=["--no-record"])
    code, counts, out = sipp(peer, work + "/sipp", ["-sn", "uac"], calls=10, rate=10)
    check(code == 0 and counts["Successful call"] == 10 and counts["Failed call"] == 0,
          "sipp -sn uac: %s\n%s" % (counts, shown(out)))
    ended = r"^channel \d+ call \d+: digits '', recording off \d+\.\d s$"
    check(peer.wait_count(ended, 10, 30), "10 lines saying 'recording off':\n" + "\n".join(peer.lines))
    peer.stop()
    made = os.listdir(os.path.join(work, "peer", "recordings"))
    check(not made, "recordings made: %s" % made[:5])
    print("10 of 10 calls, not recorded")


def pcap_call(peer, work, media):
    code, counts, out = sipp(peer, work + "/sipp", ["-sf", os.path.join(SCENARIOS, "uac_pcap.xml")],
                             more=["-mi", "127.0.0.1", "-mp", str(media)])
    check(code == 0 and counts["Successful call"] == 1, "the pcap call: %s\n%s" % (counts, shown(out)))
    peer.wait_line(r"^channel \d+ call 1: digits ", 30)


def case_pcap(bindir, work):
    """A-law speech and the digits 1, 2, 3, # from sipp's captures: one
    line for the call (nothing per digit) with the digits, each once, and
    the real name and length of its recording, which holds the speech."""
    peer = Peer(bindir, work + "/peer")
    pcap_call(peer, work, free_udp_range(4))
    peer.stop()
    calls = [line for line in peer.lines if re.match(r"channel \d+ call \d+: ", line)]
    check(len(calls) == 1, "one line for the call: %s" % "\n".join(peer.lines))
    check(not any(re.search(r"digit \S+$", line) for line in peer.lines), "a line per digit:\n" + "\n".join(peer.lines))
    shown = re.match(r"channel (\d+) call 1: digits '([^']*)', recording (caller-\d+-1-\d{3}\.wav) ([\d.]+) s$", calls[0])
    check(shown is not None, "the call's line: %s" % calls[0])
    digits = list(shown.group(2))
    check(digits == ["1", "2", "3", "#"], "digits reported: %s" % digits)
    recordings = [f for f in os.listdir(work + "/peer/recordings") if f.startswith("caller-")]
    check(recordings == [shown.group(3)], "recordings: %s, the line names %s" % (recordings, shown.group(3)))
    body = wav_body(os.path.join(work, "peer", "recordings", recordings[0]))
    check(abs(len(body) / 8000.0 - float(shown.group(4))) <= 0.3,
          "the recording lasts %.2f s, the line says %s s" % (len(body) / 8000.0, shown.group(4)))
    recorded = linear(body, 1, "ulaw")
    sent = linear(capture_payloads(os.path.join(CAPTURES, "g711a.pcap"), 8), 1, "alaw")
    check(len(sent) > 30000, "the capture's audio: %d samples" % len(sent))
    # The recording starts once the call is connected: the first packets
    # may come before it.
    check(len(recorded) >= 0.9 * len(sent), "the recording has %d samples, the capture %d" % (len(recorded), len(sent)))
    check(holds(recorded, sent), "the recording does not hold the capture's audio")
    print("digits %s once each; the recording (%d samples) holds the capture's %d" %
          ("".join(digits), len(recorded), len(sent)))


def rtp_streams(path):
    code, out = run(["tshark", "-r", path] + rtp_capture.TSHARK_RTP + ["-q", "-z", "rtp,streams"], ROOT, errors=False)
    check(code == 0, "tshark rtp,streams failed:\n" + out)
    streams = []
    for line in out.splitlines():
        # start, end, src addr, port, dst addr, port, SSRC, payload, packets, lost (pct), min delta, ...
        m = re.match(r"\s*[\d.]+\s+[\d.]+\s+(\S+)\s+(\d+)\s+(\S+)\s+(\d+)\s+(0x[0-9A-Fa-f]+)\s+(.+?)\s+(\d+)\s+(-?\d+)\s+\(.*?\)\s+"
                     r"[\d.]+\s+[\d.]+\s+([\d.]+)", line)
        if m:
            streams.append({"src": int(m.group(2)), "dst": int(m.group(4)), "payload": m.group(6),
                            "packets": int(m.group(7)), "lost": int(m.group(8)), "max_delta": float(m.group(9))})
    return streams, out


def count_frames(path, display_filter):
    code, out = run(["tshark", "-r", path] + rtp_capture.TSHARK_RTP + ["-Y", display_filter], ROOT, errors=False)
    check(code == 0, "tshark -Y %s failed" % display_filter)
    return len([line for line in out.splitlines() if line.strip()])


def case_tshark(bindir, work):
    """tshark watches one call: the RTP streams both ways without loss, ours
    whole by its sequence numbers and timestamps, RTCP and telephone events
    decoded cleanly."""
    peer = Peer(bindir, work + "/peer")
    capture = work + "/call.pcapng"
    media = free_udp_range(4)
    end = CaptureEnd()
    ports = "portrange %d-%d or portrange %d-%d or %s" % (peer.base, peer.base + 2 * CHANNELS + 3, media, media + 3,
                                                          end.capture_filter())
    dumpcap = subprocess.Popen(["dumpcap", "-q", "-i", "lo", "-f", "udp and (%s)" % ports, "-w", capture],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    # dumpcap says "Capturing on ..." once it captures.
    line = dumpcap.stderr.readline()
    check("Capturing on" in line, "dumpcap did not start: " + line)
    pcap_call(peer, work, media)
    peer.stop()
    # The peer has ended, its last RTCP packets sent: once the capture holds
    # our end datagram, it holds them too.
    check(end.finish(dumpcap, capture), "the capture did not take its last datagram")
    streams, table = rtp_streams(capture)
    to_us = [s for s in streams if s["src"] == media and peer.base <= s["dst"] <= peer.base + 2 * CHANNELS]
    from_us = [s for s in streams if s["dst"] == media]
    check(to_us and from_us, "RTP streams both ways:\n" + table)
    # The audio both ways; sipp replays its four digit captures as one
    # stream whose numbers jump between captures, so "lost" means nothing there.
    audio = [s for s in to_us + from_us if s["payload"] != "rtpevent"]
    check(len(audio) == 2, "one audio stream each way:\n" + table)
    for s in audio:
        check(s["lost"] == 0, "a stream lost packets:\n" + table)
    # What sipp received of ours, by the packets' own numbers: nothing lost
    # or out of order, audio without holes or overlaps, not sent in a rush
    # (the capture's deltas, which a loaded machine stretches, are shown only).
    ours = rtp_capture.read(capture, "rtp && udp.dstport == %d" % media)
    check(len(ours) == 1, "one stream of ours:\n" + table)
    for packets in ours.values():
        faults = rtp_capture.stream_faults(packets)
        check(not faults, "our stream: %s\n%s" % (faults[:10], table))
    check(max(s["packets"] for s in from_us) > 150, "our stream is short:\n" + table)
    rtcp = count_frames(capture, "rtcp")
    events = count_frames(capture, "rtpevent")
    malformed = count_frames(capture, "_ws.malformed || _ws.expert.severity == error")
    check(rtcp > 0, "no RTCP decoded")
    check(events > 0, "no telephone events decoded")
    check(malformed == 0, "%d malformed packets" % malformed)
    print("audio both ways, 0 lost, ours whole (capture's max delta %.1f ms); %d RTCP, %d telephone-event packets, "
          "none malformed\n%s" % (from_us[0]["max_delta"], rtcp, events, table))


def case_baresip(bindir, work):
    """baresip calls with a tone WAV as its source and dumps what it hears:
    our recording holds its tone, its dump holds our prompt."""
    peer = Peer(bindir, work + "/peer")
    home = work + "/baresip"
    os.makedirs(home + "/dump", exist_ok=True)
    tone = home + "/tone.wav"
    code, out = run(["sox", "-q", "-n", "-r", "8000", "-c", "1", "-b", "16", tone, "synth", "6", "sine", "1000",
                     "vol", "0.5"], home)
    check(code == 0, "sox: " + out)
    sip = free_sip_port(tls_next=True)
    rtp = free_udp_range(20)
    baresip_config(home, sip, rtp, tone, "<sip:bare@127.0.0.1:%d>;regint=0;answermode=auto" % sip)
    # The tone ends after 6 s: baresip then hangs up; -t ends it after 12 s.
    code, out = run(["baresip", "-f", home, "-e", "/dial sip:service@127.0.0.1:%d" % peer.port, "-t", "12"], home)
    check("Call established" in out, "baresip's call did not connect:\n" + shown(out))
    peer.wait_line(r"^channel \d+ call 1: digits ", 30)
    peer.stop()

    dumps = [f for f in os.listdir(home + "/dump") if f.endswith("-dec.wav")]
    check(len(dumps) == 1, "baresip's dumps: %s" % dumps)
    heard = stat(os.path.join(home, "dump", dumps[0]))
    prompt = stat(os.path.join(work, "peer", "prompts", "hello.wav"))
    check(heard["length"] >= 0.9 * prompt["length"],
          "baresip heard %.2f s, the prompt is %.2f s" % (heard["length"], prompt["length"]))
    check(abs(heard["rms"] - prompt["rms"]) < 0.15 * prompt["rms"] and
          abs(heard["frequency"] - prompt["frequency"]) < 0.1 * prompt["frequency"],
          "baresip heard %s, the prompt is %s" % (heard, prompt))
    recordings = [f for f in os.listdir(work + "/peer/recordings") if f.startswith("caller-")]
    check(len(recordings) == 1, "recordings: %s" % recordings)
    recorded = stat(os.path.join(work, "peer", "recordings", recordings[0]))
    check(recorded["length"] >= 5.0 and abs(recorded["frequency"] - 1000) < 50 and
          abs(recorded["rms"] - 0.354) < 0.05, "our recording: %s" % recorded)
    print("baresip heard the prompt (%s); we recorded its tone (%s)" % (heard, recorded))


def case_baresip_answers(bindir, work):
    """Our calling peer (dev/sip-peer.sh call) calls baresip twice from one
    channel, baresip answering by itself, with tshark watching: the calls
    connect, baresip's dumps hold our prompt; our audio reaches it whole (by
    its sequence numbers and timestamps), our digits 1, 2, 3, # go out as
    telephone events one after the other on both calls and baresip hears
    them so (each event's start and end before the next one's start), RTCP
    and all decode cleanly."""
    home = work + "/baresip"
    os.makedirs(home + "/dump", exist_ok=True)
    tone = home + "/tone.wav"
    run(["sox", "-q", "-n", "-r", "8000", "-c", "1", "-b", "16", tone, "synth", "30", "sine", "1000", "vol", "0.5"],
        home)
    sip = free_sip_port(tls_next=True)
    rtp = free_udp_range(20)
    baresip_config(home, sip, rtp, tone, "<sip:bare@127.0.0.1:%d>;regint=0;answermode=auto" % sip)
    log = open(home + "/out.txt", "w")
    bare = subprocess.Popen(["baresip", "-f", home, "-t", "60"], cwd=home, stdout=log, stderr=subprocess.STDOUT)
    try:
        def ready():
            return "baresip is ready" in open(home + "/out.txt", errors="replace").read()

        wait_for(lambda: ready() or bare.poll() is not None, 30, files=[home + "/out.txt"], processes=[bare])
        check(ready(), "baresip did not start")
        capture = work + "/call.pcapng"
        call_twice(bindir, work, "sip:bare@127.0.0.1:%d" % sip, rtp, capture)
    finally:
        bare.send_signal(signal.SIGTERM)
        try:
            bare.wait(timeout=30)
        except subprocess.TimeoutExpired:
            bare.kill()
    # What baresip heard: each event begun and ended before the next, on
    # each call (it reports the last one's end only when another follows).
    for number, events in enumerate(heard_per_call(home + "/out.txt", "Call established",
                                                   r"received event: '(.)' \(end=(\d)\)"), 1):
        check(events[:7] == [("1", "0"), ("1", "1"), ("2", "0"), ("2", "1"), ("3", "0"), ("3", "1"), ("#", "0")],
              "baresip heard on call %d: %s" % (number, events))

    dumps = [f for f in os.listdir(home + "/dump") if f.endswith("-dec.wav")]
    check(len(dumps) == 2, "baresip's dumps: %s" % dumps)
    heard = stat(os.path.join(home, "dump", sorted(dumps)[-1]))
    prompt = stat(os.path.join(work, "peer", "prompts", "caller.wav"))
    check(heard["length"] >= 0.9 * prompt["length"],
          "baresip heard %.2f s, our prompt is %.2f s" % (heard["length"], prompt["length"]))
    check(heard["rms"] > 0.5 * prompt["rms"], "baresip heard %s, our prompt is %s" % (heard, prompt))

    streams, table = rtp_streams(capture)
    mine = our_media_ports(work, rtp)
    ours = [s for s in streams if rtp <= s["dst"] <= rtp + 19 and s["src"] in mine and s["payload"] != "rtpevent"]
    check(len(ours) == 2, "our audio streams to baresip:\n" + table)
    for stream in ours:
        check(stream["lost"] == 0, "our stream:\n" + table)
    # What baresip received of ours, by the packets' own numbers (the
    # capture's deltas, which a loaded machine stretches, are shown only).
    check_received(capture, rtp, "baresip", work, table)
    audio_delta = max(s["max_delta"] for s in ours)
    # Only our ports' events: another test may talk to a port of baresip's
    # block once baresip lets it go, while the capture still runs.
    sources = "(%s)" % " || ".join("udp.srcport == %d" % p for p in sorted(mine))
    code, events = run(["tshark", "-r", capture] + rtp_capture.TSHARK_RTP + ["-Y",
                        "rtpevent && rtp.marker == 1 && " + sources, "-T", "fields", "-e", "rtpevent.event_id"],
                       ROOT, errors=False)
    digits = [int(v) for v in events.split()]
    check(digits == [1, 2, 3, 11] * 2, "our telephone events (marked starts): %s" % digits)
    # One event at a time: the timestamps of the event packets never go back.
    code, stamps = run(["tshark", "-r", capture] + rtp_capture.TSHARK_RTP + ["-Y", "rtpevent && " + sources,
                        "-T", "fields", "-e", "udp.srcport", "-e", "rtp.timestamp"], ROOT, errors=False)
    last = {}
    for line in stamps.split("\n"):
        if not line.strip():
            continue
        port, stamp = line.split()
        check(int(stamp) >= last.get(port, 0), "an older event after a newer one:\n" + stamps)
        last[port] = int(stamp)
    rtcp = count_frames(capture, "rtcp")
    malformed = count_frames(capture, "_ws.malformed || _ws.expert.severity == error")
    check(rtcp > 0, "no RTCP decoded")
    check(malformed == 0, "%d malformed packets" % malformed)
    print("baresip answered twice and heard our prompt (%s) and our digits; our streams whole, 0 lost (capture's "
          "max delta %.1f ms); digits %s; %d RTCP\n%s" % (heard, audio_delta, digits, rtcp, table))


def call_twice(bindir, work, target, rtp, capture):
    """Our calling peer (dev/sip-peer.sh call) calls target twice, a few
    seconds apart (both calls on its one channel), while dumpcap captures
    the far end's RTP ports rtp to rtp + 19 into capture; both calls must
    connect and end."""
    end = CaptureEnd()
    ports = "portrange %d-%d or %s" % (rtp, rtp + 19, end.capture_filter())
    dumpcap = subprocess.Popen(["dumpcap", "-q", "-i", "lo", "-f", "udp and (%s)" % ports, "-w", capture],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        line = dumpcap.stderr.readline()
        check("Capturing on" in line, "dumpcap did not start: " + line)
        env = dict(os.environ, VESK_BIN=bindir, VESK_WORK=work + "/peer")
        for _ in range(3):
            code, out = run(["bash", os.path.join(ROOT, "dev", "sip-peer.sh"), "call", target,
                             "--calls", "2", "--rate", "0.14"], ROOT, seconds=120, env=env)
            # The calling peer picks its SIP port free; another process may
            # take it before the engine binds it: the call is placed again.
            if "unable to open the SIP listener" not in out:
                break
        # Our calls have ended: once the capture holds our end datagram, it
        # holds every packet they sent before it.
        check(end.finish(dumpcap, capture), "the capture did not take its last datagram")
    finally:
        if dumpcap.poll() is None:
            dumpcap.send_signal(signal.SIGINT)
            dumpcap.wait(timeout=30)
    check(code == 0 and "calls 2 connected 2 failed 0" in out and "2 calls, about 0.14 a second, 1 channels" in out,
          "our calls:\n" + shown(out))


def heard_per_call(path, start, pattern):
    """What a far end's output (path) says it heard on each of our two
    calls: the matches of pattern after each line that starts a call."""
    said = open(path, errors="replace").read()
    calls = said.split(start)[1:]
    check(len(calls) == 2, "the far end's calls:\n" + said[-3000:])
    return [re.findall(pattern, text) for text in calls]


def our_media_ports(work, rtp):
    """The RTP ports our peer (its logs under work/peer) offered or
    answered in its SDP: every "m=audio" port its SIP lines hold outside the
    far end's block rtp to rtp + 19. Another test may take a port of that
    block once the far end lets it go, and talk to it while our capture
    still runs: only streams from these ports are ours."""
    ports = set()
    for folder, _, files in os.walk(os.path.join(work, "peer", "logs")):
        for name in files:
            with open(os.path.join(folder, name), errors="replace") as f:
                for m in re.finditer(r"^m=audio (\d+) ", f.read(), re.M):
                    ports.add(int(m.group(1)))
    return {p for p in ports if not rtp <= p <= rtp + 19}


def check_received(capture, rtp, who, work, table=""):
    """What the far end on ports rtp to rtp + 19 received of our two calls,
    by the packets' own numbers: on each call audio without holes or
    overlaps, then 1, 2, 3, # one at a time, each whole, nothing lost or out
    of order, not sent in a rush (rtp_capture.stream_faults)."""
    mine = our_media_ports(work, rtp)
    check(mine, "no RTP port of ours in our SDP")
    sources = " || ".join("udp.srcport == %d" % p for p in sorted(mine))
    received = rtp_capture.read(capture, "rtp && udp.dstport >= %d && udp.dstport <= %d && (%s)" % (rtp, rtp + 19, sources))
    check(len(received) == 2, "our streams to %s: %s\n%s" % (who, list(received), table))
    for packets in received.values():
        faults = rtp_capture.stream_faults(packets, [1, 2, 3, 11])
        check(not faults, "our stream to %s: %s\n%s" % (who, faults[:10], table))


def case_linphone_answers(bindir, work):
    """Our calling peer calls linphonec twice from one channel, linphonec
    answering by itself, with tshark watching: linphonec hears our digits
    1, 2, 3, # on both calls, and what it received of ours is whole (by
    the packets' own numbers, as rtp_capture.py judges them)."""
    home, sip, rtp = linphone_home(work)
    log = open(home + "/out.txt", "w")
    env = dict(os.environ, HOME=home)
    phone = subprocess.Popen(["linphonec", "-c", home + "/linphonerc", "-a"], cwd=home, env=env,
                             stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, text=True)
    try:
        # Ready once it holds its SIP port (it says nothing of it: looked at).
        poll_until(lambda: phone.poll() is not None or not free_port._free(sip, socket.SOCK_DGRAM), 30)
        check(not free_port._free(sip, socket.SOCK_DGRAM), "linphonec did not start")
        capture = work + "/call.pcapng"
        call_twice(bindir, work, "sip:lin@127.0.0.1:%d" % sip, rtp, capture)
    finally:
        try:
            phone.communicate("quit\n", timeout=30)
        except subprocess.TimeoutExpired:
            phone.kill()
            phone.wait()
    for number, tones in enumerate(heard_per_call(home + "/out.txt", "auto answering", r"Receiving tone (.) from"), 1):
        check(tones == ["1", "2", "3", "#"], "linphonec heard on call %d: %s" % (number, tones))
    check_received(capture, rtp, "linphonec", work)
    print("linphonec answered twice on one of our channels and heard 1 2 3 # on each; our streams whole")


def linphone_home(work, ipv4=False):
    """linphonec's home under work: its configuration (SIP on a free port
    over UDP only, RTP ports from a free block of 20; with ipv4 its own
    addresses IPv4 ones), its SIP port and the first RTP port."""
    home = work + "/linphone"
    os.makedirs(home + "/.local/share/linphone", exist_ok=True)
    sip = free_sip_port()
    rtp = free_udp_range(20)
    with open(home + "/linphonerc", "w") as f:
        f.write("[sip]\nsip_port=%d\nsip_tcp_port=0\nsip_tls_port=0\ndefault_proxy=-1\n%s"
                "[rtp]\naudio_rtp_port=%d-%d\n[sound]\nechocancellation=0\n" %
                (sip, "use_ipv6=0\nipv6_migration_done=1\n" if ipv4 else "", rtp, rtp + 19))
    return home, sip, rtp


def case_linphone_calls(bindir, work):
    """linphonec calls the answering peer. It offers its own numbers
    (telephone-event/8000 on 101, speex/8000 on 98, our default number for
    telephone events): its log shows no complaint about our SDP (no parse
    warning, no telephone-event number other than the one it proposed), our
    answer names 101 for the events, and the digits linphonec sends reach
    the peer once each."""
    # Our own number for telephone events is 98, the number linphonec gives
    # speex/8000.
    peer = Peer(bindir, work + "/peer", extra=["--steps"], env={"VESK_DTMF_PAYLOAD": "98"})
    # Its offer names an IPv4 address (our media are IPv4 only).
    home, sip, _ = linphone_home(work, ipv4=True)
    log = home + "/linphone.log"
    out = open(home + "/out.txt", "w")
    env = dict(os.environ, HOME=home)
    phone = subprocess.Popen(["linphonec", "-c", home + "/linphonerc", "-d", "6", "-l", log], cwd=home, env=env,
                             stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT, text=True, bufsize=1)

    def said(pattern, seconds):
        def shown():
            return re.search(pattern, open(home + "/out.txt", errors="replace").read())

        wait_for(lambda: shown() or phone.poll() is not None, seconds, files=[home + "/out.txt"], processes=[phone])
        check(shown(),
              "linphonec never said '%s':\n%s" % (pattern, open(home + "/out.txt", errors="replace").read()[-3000:]))

    try:
        poll_until(lambda: phone.poll() is not None or not free_port._free(sip, socket.SOCK_DGRAM), 30)
        check(not free_port._free(sip, socket.SOCK_DGRAM), "linphonec did not start")
        phone.stdin.write("call sip:service@127.0.0.1:%d\n" % peer.port)
        said(r"Call \d+ with \S+ connected", 60)
        peer.wait_line(r"channel \d+ call 1 from ", 30)
        # One digit a line: linphonec sends it as a telephone event.
        for digit in "123#":
            phone.stdin.write(digit + "\n")
            peer.wait_line(r"channel \d+ digit %s$" % re.escape(digit), 30)
        phone.stdin.write("terminate\n")
        peer.wait_line(r"channel \d+ call 1: digits", 30)
        phone.stdin.write("quit\n")
        phone.wait(timeout=30)
    finally:
        if phone.poll() is None:
            phone.kill()
            phone.wait()
    peer.stop()
    digits = [re.search(r"digit (\S+)$", line).group(1) for line in peer.lines if re.search(r"digit \S+$", line)]
    check(digits == ["1", "2", "3", "#"], "digits reported: %s" % digits)
    check(any(re.match(r"channel \d+ call 1: digits '123#'", line) for line in peer.lines),
          "the call's line:\n" + "\n".join(peer.lines))
    said_all = open(log, errors="replace").read()
    offers = re.findall(r"m=audio \d+ RTP/AVP ([\d ]+)", said_all)
    check(offers and "98" in offers[0].split() and "101" in offers[0].split(), "linphonec's offer: %s" % offers[:1])
    check("a=rtpmap:98 speex/8000" in said_all and "a=rtpmap:101 telephone-event/8000" in said_all,
          "linphonec offered no speex/8000 on 98 and telephone events on 101")
    check("a=rtpmap:101 telephone-event/8000/1" in said_all, "our answer does not name 101 for telephone events")
    for complaint in ("Parsing ended prematurely", "proposed number", "remote phone answered"):
        lines = [line for line in said_all.splitlines() if complaint in line]
        check(not lines, "linphonec complains: %s" % lines[:3])
    print("linphonec called us and took our SDP without complaint; telephone events on its 101; digits %s" %
          "".join(digits))


def baresip_config(home, sip, rtp, source, account):
    """baresip's configuration in home: SIP on 127.0.0.1:sip (UDP), RTP
    ports rtp to rtp + 19, G.711, the file source as its microphone, what it
    hears dumped into home/dump; one account line."""
    os.makedirs(home + "/dump", exist_ok=True)
    with open(home + "/config", "w") as f:
        f.write("poll_method epoll\nsip_listen 127.0.0.1:%d\nsip_transports udp\nnet_interface 127.0.0.1\n"
                "audio_player aubridge,x\naudio_alert aubridge,x\naudio_source aufile,%s\n"
                "rtp_ports %d-%d\nmodule_path /usr/lib/baresip/modules\n"
                "module stdio.so\nmodule g711.so\nmodule aufile.so\nmodule aubridge.so\nmodule sndfile.so\n"
                "module_app account.so\nmodule_app menu.so\nsnd_path %s/dump\n" % (sip, source, rtp, rtp + 19, home))
    with open(home + "/accounts", "w") as f:
        f.write(account + "\n")


def stat(path):
    code, out = run(["sox", path, "-n", "stat"], ROOT)
    check(code == 0, "sox stat %s: %s" % (path, out))

    def value(name):
        return float(re.search(r"%s:\s*(-?[\d.]+)" % name, out).group(1))

    return {"length": value("Length \\(seconds\\)"), "rms": value("RMS     amplitude"),
            "frequency": value("Rough   frequency")}


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    bindir, case = os.path.abspath(sys.argv[1]), sys.argv[2]
    work = tempfile.mkdtemp(prefix="vesk-sip-peers-")
    cases = {
        "load-u1": lambda: case_load(bindir, work, "u1"),
        "load-t1": lambda: case_load(bindir, work, "t1"),
        "load-tn": lambda: case_load(bindir, work, "tn"),
        "regexp": lambda: case_regexp(bindir, work),
        "no-record": lambda: case_no_record(bindir, work),
        "pcap": lambda: case_pcap(bindir, work),
        "tshark": lambda: case_tshark(bindir, work),
        "baresip": lambda: case_baresip(bindir, work),
        "baresip-answers": lambda: case_baresip_answers(bindir, work),
        "linphone-answers": lambda: case_linphone_answers(bindir, work),
        "linphone-calls": lambda: case_linphone_calls(bindir, work),
    }
    if case not in cases:
        print(__doc__)
        return 2
    print("working folder " + work)
    cases[case]()
    subprocess.run(["rm", "-rf", work])
    return 0


if __name__ == "__main__":
    sys.exit(main())
