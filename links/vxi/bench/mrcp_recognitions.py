#!/usr/bin/env python3
"""Recognition figures of the MRCP simulator's test recognizer (testgrammar),
as the VoiceXML link uses it: a grammar load and a recognition, with the
project's Python MRCP client (MRCPv1).

    mrcp_recognitions.py BINDIR roundtrip N
        one session, N times: DEFINE-GRAMMAR, RECOGNIZE and a key (the test
        recognizer answers a key at once) until RECOGNITION-COMPLETE;
        p50/p99/max in ms of that round trip (the key from its first
        packet, where the server takes it) and of each step
    mrcp_recognitions.py BINDIR load SESSIONS SECONDS
        SESSIONS sessions recognising 1 s of speech again and again (the
        test recognizer answers after one second of audio): recognitions,
        the simulator's CPU seconds, recognitions per CPU second

The simulator runs in a scratch folder of its own; run it under taskset to
pin it. Not run by ctest."""
import os
import shutil
import socket
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "dev", "lib"))
from mrcp_client import load, rtp  # noqa: E402
from mrcp_client import session as mrcp  # noqa: E402
from mrcp_simulator import MrcpSimulator  # noqa: E402

GRAMMAR = ("<grammar xml:lang=\"en-US\" root=\"r\" mode=\"voice\" version=\"1.0\"><rule id=\"r\" scope=\"public\">"
           "<one-of><item>coffee</item><item>tea</item></one-of></rule></grammar>")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentiles(times):
    times = sorted(times)
    return "p50_ms=%.2f p99_ms=%.2f max_ms=%.2f" % (
        statistics.median(times), times[min(len(times) - 1, int(len(times) * 0.99))], times[-1])


def roundtrip(port, count):
    connection = mrcp.RtspConnection("127.0.0.1", port, timeout=10)
    # Each event's 200 OK is a small write just before the next request:
    # without this the request waits for the server's delayed ACK (40 ms).
    connection.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    resource = mrcp.V1Resource(connection, "recognizer")
    if resource.setup() != 200:
        sys.exit("no recognizer session")
    grammars, recognizes, keys, totals = [], [], [], []
    for index in range(count):
        start = time.monotonic()
        grammar = "g%d" % index
        response = mrcp.define_grammar(resource, GRAMMAR, grammar)
        if response.status != 200:
            sys.exit("DEFINE-GRAMMAR: %s" % response.status)
        defined = time.monotonic()
        if mrcp.recognize(resource, [grammar]).status != 200:
            sys.exit("RECOGNIZE refused")
        recognizing = time.monotonic()
        # The key counts from its first packet (the server takes the key
        # there); a sender of its own sends that packet at once.
        sender = rtp.Sender(resource.rtp_socket, resource.media_target, resource.dtmf_type)
        pressed = time.monotonic()
        sender.play_in_thread(rtp.Media().digit("1", 20))
        complete = resource.wait_event(("RECOGNITION-COMPLETE",), 10)
        if complete is None:
            sys.exit("no RECOGNITION-COMPLETE")
        done = complete.received_at
        sender.stop()
        grammars.append((defined - start) * 1000.0)
        recognizes.append((recognizing - defined) * 1000.0)
        keys.append((done - pressed) * 1000.0)
        totals.append(((defined - start) + (recognizing - defined) + (done - pressed)) * 1000.0)
    resource.close()
    connection.close()
    print("roundtrip n=%d %s (grammar load, RECOGNIZE, the key's first packet to RECOGNITION-COMPLETE)"
          % (count, percentiles(totals)))
    print("  DEFINE-GRAMMAR %s" % percentiles(grammars))
    print("  RECOGNIZE      %s" % percentiles(recognizes))
    print("  key -> RECOGNITION-COMPLETE %s" % percentiles(keys))


def main():
    if len(sys.argv) < 4 or sys.argv[2] not in ("roundtrip", "load"):
        print(__doc__)
        return 2
    bindir, mode = os.path.abspath(sys.argv[1]), sys.argv[2]
    work = tempfile.mkdtemp(prefix="mrcp-recog-")
    sessions = int(sys.argv[3]) if mode == "load" else 1
    simulator = MrcpSimulator(bindir, work, tts_channels=1, asr_channels=sessions + 2, streamers=2,
                              rtp={"LowMark": 10, "HighMark": 20, "ExpectedDtmfPayload": 101}, log_level="Warning")
    port = simulator.start()
    try:
        if mode == "roundtrip":
            roundtrip(port, int(sys.argv[3]))
        else:
            seconds = float(sys.argv[4])
            speech = b"\x10\x90" * 4000  # 1 s of loud u-law
            before = cpu_seconds(simulator.pid)
            figures = load.run_recognitions(1, "127.0.0.1", port, sessions, seconds, speech, GRAMMAR,
                                            "application/srgs+xml")
            used = cpu_seconds(simulator.pid) - before
            print("load sessions=%d seconds=%.0f recognitions=%d errors=%d cpu_s=%.2f recognitions_per_cpu_s=%.1f" % (
                sessions, seconds, figures["recognitions"], figures["errors"], used,
                figures["recognitions"] / used if used > 0 else 0.0))
    finally:
        simulator.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
