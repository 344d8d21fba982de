#!/usr/bin/env python3
"""Recordings of a set length, end to end: an answering engine (brox with
lom_class, callwire and mediawire) records each call for 5 s (an
asynchronous RECORD, a DELAY of 5 s and a KILL of the recording, then it
hangs up); sipp calls it.

    recordings.py BINDIR speaks|silent|fulldisk [calls]

speaks: each caller plays 2 s of a tone and then sends nothing: every
recording lasts 4.9 to 5.1 s, holds the tone in its first 2 s and silence
after it. silent: the callers send nothing: every recording is 4.9 to 5.1 s
of silence. Calls: 20 by default. Every recording lasts the time it ran
(from its start to its end in the channel's log, within 30 ms): an engine
so loaded that its KILL comes late records that much longer. The log's
stamps are wall-clock time and a recording's length is not: when the
system's clock is set meanwhile (a machine that syncs its clock), the 30 ms
grow by as much as it moved.

fulldisk: the callers speak, and the recordings folder is a disk of 64 KiB
of its own (a tmpfs: needs root; exit 77, skipped, without it) that fills
after the first recording. The engine answers every call all the same;
every file in the folder is a whole WAVE file (no empty ones); each call's
record in the results file is done, or an error whose cause names its
recording and "No space left on device"; no log line says "errno".
"""
import csv
import os
import re
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "dev"))
import free_port  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from waiting import wait_for  # noqa: E402
SCENARIO = os.path.join(ROOT, "tests", "e2e", "sipp", "uac_speak_then_wait.xml")


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def check(condition, text):
    if not condition:
        fail(text)


def ulaw(sample):
    """One 16-bit sample as G.711 u-law."""
    sign = 0x80 if sample < 0 else 0
    magnitude = min(abs(sample), 32635) + 0x84
    exponent = 7
    while exponent > 0 and not magnitude & (0x4000 >> (7 - exponent)):
        exponent -= 1
    mantissa = (magnitude >> (exponent + 3)) & 0x0F
    return ~(sign | (exponent << 4) | mantissa) & 0xFF


def write_tone_capture(path, seconds):
    """A capture of one RTP stream: seconds of a 440 Hz tone in u-law, one
    packet every 20 ms (what sipp's play_pcap_audio replays)."""
    import math
    samples = bytes(ulaw(int(12000 * math.sin(2 * math.pi * 440 * i / 8000))) for i in range(8000 * seconds))
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))  # Ethernet
        for n in range(len(samples) // 160):
            rtp = struct.pack("!BBHII", 0x80, 0, n + 1, n * 160, 0x5A5A) + samples[n * 160:(n + 1) * 160]
            udp = struct.pack("!HHHH", 6000, 6002, 8 + len(rtp), 0) + rtp
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, bytes([127, 0, 0, 1]),
                             bytes([127, 0, 0, 1])) + udp
            frame = b"\0" * 12 + b"\x08\x00" + ip
            at = n * 20000
            f.write(struct.pack("<IIII", at // 1000000, at % 1000000, len(frame), len(frame)) + frame)


def write_engine(work, name, port, base, channels, receiver, instance_extra=""):
    """An answering engine's working folder: class.xml (SIP on port, RTP from
    base, the instance's extra attributes) and scripts/NAME.xml, whose
    Receiver runs the given commands."""
    os.makedirs(work + "/scripts", exist_ok=True)
    os.makedirs(work + "/recordings", exist_ok=True)
    with open(work + "/class.xml", "w") as f:
        f.write("""<ClassConfig><Configuration Name="%s">
  <Sip UdpPort="%d" ViaIp="127.0.0.1" Middleman="true"/>
  <Environment SpeakRtpPortBase="%d"/>
  <Rtp ExpectedDtmfPayload="101" HighMark="20"/>
  <Services><Lines Instance="siplines" CallControl="callwire" Media="mediawire"%s/></Services>
</Configuration></ClassConfig>
""" % (name, port, base, instance_extra))
    with open(work + "/scripts/%s.xml" % name, "w") as f:
        f.write("""<?xml version="1.0"?>
<BROXScript>
  <Properties>
    <Instance Name="%s"/>
    <UseArchitecture Value="class"/>
    <Class Configuration="%s"/>
    <NumberOfThreads Value="1"/>
    <NumberOfChannels Value="%d"/>
    <TimeoutGranularity Value="1"/>
    <LogLevel Value="Info"/>
    <MaxErrorsAllowed Value="100000"/>
    <MaxErrorsAllowedPerChan Value="100000"/>
  </Properties>
  <CallScripts>
    <Sender>
      <NOOP Label="BROXStartCall"/>
      <NOOP Label="BROXEndCall"/>
    </Sender>
    <Receiver>
%s
    </Receiver>
  </CallScripts>
</BROXScript>
""" % (name, name, channels, receiver))


RECORDER = """      <NOOP Label="BROXStartCall"/>
      <VARIABLE VariableName="$calls" Operation="+" Value="0"/>
      <OUTPUT Format="rec: channel * waiting" Values="$BROXChannelNumber"/>
      <WAITCALL/>
      <VARIABLE VariableName="$calls" Operation="+" Value="1"/>
      <VARIABLE VariableName="$rec" Operation="Set" Value="call-"/>
      <VARIABLE VariableName="$rec" Operation="Concat" Value="$BROXChannelNumber"/>
      <VARIABLE VariableName="$rec" Operation="Concat" Value="-"/>
      <VARIABLE VariableName="$rec" Operation="Concat" Value="$calls"/>
      <RECORD Label="Rec" Message="$rec" Mode="Asynchronous"/>
      <DELAY Duration="50"/>
      <KILL Target="Rec"/>
      <OUTPUT Format="rec: recorded *" Values="$rec"/>
      <HANGUP Timeout="50"/>
      <GOTO DestLabel="BROXEndCall"/>
      <OUTPUT Label="BROXHangup" Format="rec: channel * hung up early" Values="$BROXChannelNumber"/>
      <GOTO DestLabel="BROXEndCall"/>
      <OUTPUT Label="BROXError" Format="rec: channel * error" Values="$BROXChannelNumber"/>
      <!-- HANGUP -->
      <NOOP Label="BROXEndCall"/>"""

# A recording that fails sends the call to BROXError: hang it up there.
ERROR_HANGUP = """<HANGUP Timeout="50"/>
      <GOTO DestLabel="BROXEndCall"/>"""
FULL_DISK_KIB = 64


def sox_stat(path, start, length=None):
    args = ["sox", path, "-n", "trim", str(start)] + ([str(length)] if length else []) + ["stat"]
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    found = re.search(r"RMS\s+amplitude:\s*([\d.]+)", done.stdout)
    check(found is not None, "sox stat %s: %s" % (path, done.stdout))
    return float(found.group(1))


class ClockWatch:
    """How far the wall clock moved against the monotonic one while it
    watched (the spread of their difference, sampled every 50 ms)."""

    def __init__(self):
        self.low = self.high = time.time() - time.monotonic()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def look(self):
        offset = time.time() - time.monotonic()
        self.low, self.high = min(self.low, offset), max(self.high, offset)

    def watch(self):
        while not self.done.wait(0.05):
            self.look()

    def stop(self):
        """The seconds the wall clock moved."""
        self.done.set()
        self.thread.join()
        self.look()
        return self.high - self.low


def run_times(engine):
    """How long each recording ran by the channels' logs: name -> seconds."""
    stamps, times = {}, {}
    for root, _, files in os.walk(engine + "/logs"):
        for name in files:
            if "chan-" not in name:
                continue
            for line in open(os.path.join(root, name), errors="replace"):
                found = re.match(r"\d+/\d+ (\d+):(\d+):([\d.]+) .*Recording(?: to)? 'recordings/([^']+)'( ended)?",
                                 line)
                if not found:
                    continue
                at = int(found.group(1)) * 3600 + int(found.group(2)) * 60 + float(found.group(3))
                if found.group(5):
                    times[found.group(4)] = at - stamps.get(found.group(4), at)
                else:
                    stamps[found.group(4)] = at
    return times


def check_full_disk(work, engine, calls):
    """What a disk that filled left: whole recordings, records that say why."""
    folder = engine + "/recordings"
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        done = subprocess.run(["soxi", "-s", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        check(done.returncode == 0, "%s (%d bytes) is no whole WAVE file: %s" %
              (name, os.path.getsize(path), done.stdout.strip()))
    with open(work + "/results.csv", newline="") as results:
        rows = list(csv.DictReader(results))
    check(len(rows) == calls, "%d call records for %d calls" % (len(rows), calls))
    failed = 0
    for row in rows:
        result, cause = row["result"], row["cause"]
        if result == "done":
            continue
        failed += 1
        found = re.match(r"recording 'recordings/([^']+)' not (made|written whole): No space left on device$", cause)
        check(result == "error" and found is not None, "call %s: %s, cause '%s'" % (row["call"], result, cause))
        check((found.group(2) == "made") != os.path.exists(os.path.join(folder, found.group(1))),
              "call %s: %s" % (row["call"], cause))
    check(failed > 0, "the disk never filled")
    logs = subprocess.run(["grep", "-rl", "errno", engine + "/logs"], stdout=subprocess.PIPE, text=True).stdout
    check(logs == "", "log lines with an error number: " + logs)
    print("%d calls answered on a disk that filled: %d recordings cut short or not made, each named in its "
          "call's record" % (calls, failed))


def main():
    if len(sys.argv) not in (3, 4) or sys.argv[2] not in ("speaks", "silent", "fulldisk"):
        print(__doc__)
        return 2
    bindir, mode = os.path.abspath(sys.argv[1]), sys.argv[2]
    calls = int(sys.argv[3]) if len(sys.argv) == 4 else 20
    work = tempfile.mkdtemp(prefix="vesk-recordings-")
    print("working folder " + work)
    channels = calls + 2
    port = free_port.sip_port(False)
    base = free_port.rtp_block(2 * channels + 4)
    check(port is not None and base is not None, "no free ports")
    engine = work + "/engine"
    full = mode == "fulldisk"
    write_engine(engine, "rec", port, base, channels, RECORDER.replace("<!-- HANGUP -->", ERROR_HANGUP if full else ""))
    if full and subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk" % FULL_DISK_KIB, "tmpfs",
                                engine + "/recordings"], stderr=subprocess.DEVNULL).returncode != 0:
        print("SKIP: no disk of our own (mounting a tmpfs needs root)")
        subprocess.run(["rm", "-rf", work])
        return 77
    scenario = open(SCENARIO).read()
    if mode in ("speaks", "fulldisk"):
        write_tone_capture(work + "/tone.pcap", 2)
        scenario = scenario.replace("<!-- PLAY -->", '<nop><action><exec play_pcap_audio="%s/tone.pcap"/>'
                                    '</action></nop>' % work)
    with open(work + "/uac.xml", "w") as f:
        f.write(scenario)

    out = open(work + "/brox.out", "w")
    console_r, console_w = os.pipe()
    env = dict(os.environ, VESK_RESULTS=work + "/results.csv")
    clock = ClockWatch()
    brox = subprocess.Popen([bindir + "/brox", "-r", "-f", "rec.xml"], cwd=engine, stdin=console_r, stdout=out,
                            stderr=subprocess.STDOUT, env=env)
    os.close(console_r)
    try:
        def waiting():
            return open(work + "/brox.out", errors="replace").read().count("rec: channel") >= channels

        wait_for(lambda: waiting() or brox.poll() is not None, 120, files=[work + "/brox.out"], processes=[brox])
        check(waiting(), "the engine did not start")
        done = subprocess.run(["sipp", "-sf", work + "/uac.xml", "-i", "127.0.0.1", "-m", str(calls), "-r", "5",
                               "-nostdin", "-timeout", "90s", "-timeout_error", "127.0.0.1:%d" % port],
                              cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=150)
        found = re.findall(r"Successful call\s*\|\s*\d+\s*\|\s*(\d+)", done.stdout)
        check(found and int(found[-1]) == calls, "sipp's calls:\n" + done.stdout[-3000:])
        ended = re.compile(r"rec: (recorded|channel \d+ error)")

        def reported():
            return len(ended.findall(open(work + "/brox.out", errors="replace").read()))

        wait_for(lambda: reported() >= calls or brox.poll() is not None, 60, files=[work + "/brox.out"],
                 processes=[brox])
        check(reported() >= calls, "the engine reported %d recordings" % reported())
    finally:
        # "exit" is refused while a call still ends: asked again each second.
        try:
            os.write(console_w, b"stop\n")
            for _ in range(60):
                os.write(console_w, b"exit\n")
                try:
                    brox.wait(timeout=1)
                    break
                except subprocess.TimeoutExpired:
                    pass
        except OSError:
            pass
        if brox.poll() is None:
            brox.kill()
            brox.wait()
        os.close(console_w)
        moved = clock.stop()
        if full:
            check_full_disk(work, engine, calls)
            subprocess.run(["umount", "-l", engine + "/recordings"])
    if full:
        subprocess.run(["rm", "-rf", work])
        return 0

    recordings = sorted(f for f in os.listdir(engine + "/recordings") if f.startswith("call-"))
    check(len(recordings) == calls, "recordings: %s" % recordings)
    ran = run_times(engine)
    slack = 0.03 + moved
    if moved > 0.01:
        print("the system's clock moved by %.3f s during the run: a recording's time by the log's stamps is judged "
              "within %.3f s" % (moved, slack))
    lengths = []
    for name in recordings:
        path = os.path.join(engine, "recordings", name)
        length = float(subprocess.run(["soxi", "-D", path], stdout=subprocess.PIPE, text=True).stdout)
        lengths.append(length)
        check(name in ran and abs(length - ran[name]) <= slack,
              "%s lasts %.3f s, it ran %.3f s" % (name, length, ran.get(name, -1)))
        check(4.9 <= length <= max(5.1, ran[name] + slack), "%s lasts %.3f s, not 5 s (all: %s)" % (name, length, lengths))
        if mode == "speaks":
            check(sox_stat(path, 0.2, 1.6) > 0.1, "%s: no tone in its first 2 s" % name)
            check(sox_stat(path, 2.4) < 0.001, "%s: not silent after the tone" % name)
        else:
            check(sox_stat(path, 0) < 0.001, "%s: not silent" % name)
    late = [name for name, length in zip(recordings, lengths) if length > 5.1]
    print("%d recordings of %.3f to %.3f s (%s), each as long as it ran%s" %
          (calls, min(lengths), max(lengths), mode, "; %d killed late by a loaded engine" % len(late) if late else ""))
    subprocess.run(["rm", "-rf", work])
    return 0


if __name__ == "__main__":
    sys.exit(main())
