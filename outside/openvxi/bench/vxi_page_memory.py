#!/usr/bin/env python3
"""What a large page costs wellhost: calls one after another to a page over
HTTP of the given size (the VoiceXML service with its sessions, as in
tests/e2e/vxi_calls.py), to a page that holds a string literal of that
size, then to a page of a few hundred KB that builds strings in its script.
Prints wellhost's resident memory before the calls, its peak while they run
(sampled five times a second) and what stays after each call and once the
calls are over.

    vxi_page_memory.py BINDIR [MB] [CALLS] [PAGES]
    (defaults: 50 MB, 8 calls, PAGES big,literal,heavy)

BINDIR is a build's bin folder (a Release build for figures that mean
anything). Outside CI.
"""
import os
import shutil
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "dev"))
import vxi_calls  # noqa: E402
from hostile import PeakWatch, rss_kb  # noqa: E402


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0 if len(sys.argv) >= 2 else 2
    bindir = os.path.abspath(sys.argv[1])
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    calls = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    pages = sys.argv[4].split(",") if len(sys.argv) > 4 else ["big", "literal", "heavy"]
    work = tempfile.mkdtemp(prefix="vxi-memory-")
    filler = "x" * (megabytes << 20)
    big = vxi_calls.vxml("<!-- %s --><form><block><exit expr=\"'ran'\"/></block></form>" % filler)
    literal = vxi_calls.vxml("<catch event=\"error\"><exit expr=\"_event\"/></catch><form><block><script>"
                             "var s = '%s';</script><exit expr=\"'ran ' + s.length\"/></block></form>" % filler)
    script = ("var a = []; for (var i = 0; i &lt; 12000; i++) a.push(new Array(1000).join('y') + i);")
    heavy = vxi_calls.vxml("<property name=\"filler\" value=\"%s\"/><catch event=\"error\"><exit expr=\"_event\"/>"
                           "</catch><form><block><script>%s</script><exit expr=\"'built ' + a.length\"/></block>"
                           "</form>" % ("t" * (900 << 10), script))
    served = {"big.vxml": big, "literal.vxml": literal, "heavy.vxml": heavy}
    peer, port, log, host = vxi_calls.page_host(bindir, work, served)
    pid = host.proc.proc.pid
    try:
        time.sleep(2)
        for page in pages:
            before = rss_kb(pid)
            peak = PeakWatch({"wellhost": pid})
            after = []
            for _ in range(calls):
                # A call that waits for our BYE, for as long as a large page may take.
                code, counts, out = vxi_calls.sipp(host, os.path.join(work, "sipp"), "uac_wait_bye.xml", page,
                                                   more=("-key", "caller", "<sip:sipp@127.0.0.1>"), seconds=600)
                vxi_calls.check(counts.get("Successful call") == 1, "a call to '%s' failed:\n%s" % (page, out))
                time.sleep(1)
                after.append(rss_kb(pid))
            peak.stop()
            top = max(peak.peak("wellhost"), max(after))
            print("%-5s %3d calls: resident %.1f MB before, peak %.1f MB, after each call %s MB; %+.1f MB in all"
                  % (page, calls, before / 1024.0, top / 1024.0, " ".join("%.1f" % (kb / 1024.0) for kb in after),
                     (after[-1] - before) / 1024.0))
        print("results: %s" % host.returns())
    finally:
        host.stop()
        peer.stop()
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
