#!/usr/bin/env python3
"""A far end that vanishes mid-call, end to end: an answering engine (brox
with lom_class, callwire and mediawire; ChannelInactivityTimeout 3 s on its
instance) takes a call from sipp, which plays a tone and is killed (no BYE,
no more RTP) a second into it. The engine ends the call by itself, its
script sees why, and "stop" and "exit" then end the engine at once.

    vanished.py BINDIR
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import recordings  # noqa: E402
from recordings import check, free_port  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from waiting import wait_for as wait_events  # noqa: E402

LIMIT = 3


GONE = """      <NOOP Label="BROXStartCall"/>
      <OUTPUT Format="gone: channel * waiting" Values="$BROXChannelNumber"/>
      <WAITCALL/>
      <OUTPUT Format="gone: channel * connected" Values="$BROXChannelNumber"/>
      <HEAR Label="Digit" NumberOfChars="1"/>
      <GOTO DestLabel="Digit"/>
      <OUTPUT Label="BROXHangup" Format="gone: channel * call ended: *" Values="$BROXChannelNumber:$BROXDisconnectCode"/>
      <GOTO DestLabel="BROXEndCall"/>
      <OUTPUT Label="BROXError" Format="gone: channel * error" Values="$BROXChannelNumber"/>
      <NOOP Label="BROXEndCall"/>"""


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    bindir = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="vesk-vanished-")
    print("working folder " + work)
    port = free_port.sip_port(False)
    base = free_port.rtp_block(8)
    check(port is not None and base is not None, "no free ports")
    engine = work + "/engine"
    recordings.write_engine(engine, "gone", port, base, 2, GONE, ' ChannelInactivityTimeout="%d"' % LIMIT)
    recordings.write_tone_capture(work + "/tone.pcap", 5)
    scenario = open(recordings.SCENARIO).read().replace(
        "<!-- PLAY -->", '<nop><action><exec play_pcap_audio="%s/tone.pcap"/></action></nop>' % work)
    with open(work + "/uac.xml", "w") as f:
        f.write(scenario)

    out_path = work + "/brox.out"
    out = open(out_path, "w")
    console_r, console_w = os.pipe()
    brox = subprocess.Popen([bindir + "/brox", "-r", "-f", "gone.xml"], cwd=engine, stdin=console_r, stdout=out,
                            stderr=subprocess.STDOUT)
    os.close(console_r)

    def shown():
        return open(out_path, errors="replace").read()

    def wait_for(pattern, seconds, what):
        wait_events(lambda: re.search(pattern, shown()) or brox.poll() is not None, seconds, files=[out_path],
                    processes=[brox])
        check(re.search(pattern, shown()), what + ":\n" + shown()[-3000:])

    sipp = None
    try:
        # Both channels waiting; other lines may come between the two.
        wait_for(r"(?s)(gone: channel \d+ waiting.*){2}", 120, "the engine did not start")
        sipp = subprocess.Popen(["sipp", "-sf", work + "/uac.xml", "-i", "127.0.0.1", "-m", "1", "-nostdin",
                                 "127.0.0.1:%d" % port], cwd=work, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        wait_for(r"gone: channel \d+ connected", 60, "the call did not connect")
        time.sleep(1)  # pacing, not waiting: a second of the tone, then the far end vanishes
        sipp.send_signal(signal.SIGKILL)
        sipp.wait()
        killed = time.monotonic()
        wait_for(r"gone: channel \d+ call ended: far end gone: no RTP for \d+ s", 60,
                 "the engine did not end the call")
        ended = time.monotonic() - killed

        def channel_logs():
            log = ""
            for root, _, files in os.walk(engine + "/logs"):
                for name in files:
                    if "chan-" in name:
                        log += open(os.path.join(root, name), errors="replace").read()
            return log

        # A channel's log is written in blocks, a short while behind.
        line = "(ChannelInactivityTimeout %d s): the far end is gone, ending the call" % LIMIT
        wait_events(lambda: line in channel_logs(), 20, files=[engine + "/logs"])
        check(line in channel_logs(), "no log line of the inactive call")
        started = time.monotonic()
        # "exit" is refused until the stop has run: asked again each second.
        os.write(console_w, b"stop\n")
        code = None
        for _ in range(30):
            os.write(console_w, b"exit\n")
            try:
                code = brox.wait(timeout=1)
                break
            except subprocess.TimeoutExpired:
                pass
        stopped = time.monotonic() - started
        check(code is not None, "stop and exit did not end the engine:\n" + shown()[-3000:])
    finally:
        if sipp is not None and sipp.poll() is None:
            sipp.kill()
        if brox.poll() is None:
            brox.kill()
            brox.wait()
        os.close(console_w)
    print("the call ended %.1f s after its far end vanished (limit %d s); stop and exit took %.1f s" %
          (ended, LIMIT, stopped))
    subprocess.run(["rm", "-rf", work])
    return 0


if __name__ == "__main__":
    sys.exit(main())
