#!/usr/bin/env python3
"""Recognition figures of the MRCP simulator's test recognizer (testgrammar),
as the VoiceXML link uses it: a grammar load and a recognition, with the
project's Python MRCP client (MRCPv1).

    mrcp_recognitions.py BINDIR roundtrip N
        one session, N times: DEFINE-GRAMMAR, RECOGNIZE and a key (the test
        recognizer answers a key at once) until RECOGNITION-COMPLETE;
        p50/p99/max of that round trip in ms
    mrcp_recognitions.py BINDIR load SESSIONS SECONDS
        SESSIONS sessions recognising 1 s of speech again and again (the
        test recognizer answers after one second of audio): recognitions,
        the simulator's CPU seconds, recognitions per CPU second

The simulator runs in a scratch folder of its own; run it under taskset to
pin it. Not run by ctest."""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "support"))
from mrcp_client import load, rtp  # noqa: E402
from mrcp_client import session as mrcp  # noqa: E402

GRAMMAR = ("<grammar xml:lang=\"en-US\" root=\"r\" mode=\"voice\" version=\"1.0\"><rule id=\"r\" scope=\"public\">"
           "<one-of><item>coffee</item><item>tea</item></one-of></rule></grammar>")


def simulator(bindir, work, channels):
    with open(os.path.join(work, "class.xml"), "w") as f:
        f.write("<ClassConfig><Configuration Name=\"mrcp\"><Environment Port=\"0\" LocalIpAddress=\"127.0.0.1\" "
                "TtsTechnology=\"testtone\" AsrTechnology=\"testgrammar\" TtsChannels=\"1\" AsrChannels=\"%d\" "
                "RecognizeRtpPortBase=\"0\" SpeakRtpPortBase=\"0\"/><Rtp Streamers=\"2\" LowMark=\"10\" "
                "HighMark=\"20\" ExpectedDtmfPayload=\"101\"/><Sip Middleman=\"true\" ViaIp=\"127.0.0.1\"/>"
                "<Log Level=\"Warning\"/><Services><Lines Instance=\"mrcp\" CallControl=\"callwire\" "
                "Media=\"mediawire\"/></Services></Configuration></ClassConfig>\n" % channels)
    proc = subprocess.Popen([os.path.join(bindir, "mrcp"), "mrcp"], cwd=work, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = None
    for line in proc.stdout:
        match = re.search(r"listening on port (\d+)", line)
        if match:
            port = int(match.group(1))
        if port is not None and "ready" in line:
            break
    return proc, port


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def roundtrip(port, count):
    connection = mrcp.RtspConnection("127.0.0.1", port, timeout=10)
    resource = mrcp.V1Resource(connection, "recognizer")
    if resource.setup() != 200:
        sys.exit("no recognizer session")
    sender = rtp.Sender(resource.rtp_socket, resource.media_target, resource.dtmf_type)
    times = []
    for index in range(count):
        start = time.monotonic()
        grammar = "g%d" % index
        response = mrcp.define_grammar(resource, GRAMMAR, grammar)
        if response.status != 200:
            sys.exit("DEFINE-GRAMMAR: %s" % response.status)
        if mrcp.recognize(resource, [grammar]).status != 200:
            sys.exit("RECOGNIZE refused")
        sender.play(rtp.Media().digit("1", 40))
        if resource.wait_event(("RECOGNITION-COMPLETE",), 10) is None:
            sys.exit("no RECOGNITION-COMPLETE")
        times.append((time.monotonic() - start) * 1000.0)
    resource.close()
    connection.close()
    times.sort()
    print("roundtrip n=%d p50_ms=%.2f p99_ms=%.2f max_ms=%.2f" % (
        count, statistics.median(times), times[min(len(times) - 1, int(len(times) * 0.99))], times[-1]))


def main():
    if len(sys.argv) < 4 or sys.argv[2] not in ("roundtrip", "load"):
        print(__doc__)
        return 2
    bindir, mode = os.path.abspath(sys.argv[1]), sys.argv[2]
    work = tempfile.mkdtemp(prefix="mrcp-recog-")
    sessions = int(sys.argv[3]) if mode == "load" else 1
    proc, port = simulator(bindir, work, sessions + 2)
    try:
        if mode == "roundtrip":
            roundtrip(port, int(sys.argv[3]))
        else:
            seconds = float(sys.argv[4])
            speech = b"\x10\x90" * 4000  # 1 s of loud u-law
            before = cpu_seconds(proc.pid)
            figures = load.run_recognitions(1, "127.0.0.1", port, sessions, seconds, speech, GRAMMAR,
                                            "application/srgs+xml")
            used = cpu_seconds(proc.pid) - before
            print("load sessions=%d seconds=%.0f recognitions=%d errors=%d cpu_s=%.2f recognitions_per_cpu_s=%.1f" % (
                sessions, seconds, figures["recognitions"], figures["errors"], used,
                figures["recognitions"] / used if used > 0 else 0.0))
    finally:
        proc.stdin.write("exit\n")
        proc.stdin.flush()
        proc.wait(timeout=30)
    return 0


if __name__ == "__main__":
    sys.exit(main())
