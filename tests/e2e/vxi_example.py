#!/usr/bin/env python3
"""The VoiceXML example (docs/examples/voicexml) run as its README says:
run.sh starts the MRCP simulator, the pages' HTTP server and wellhost; a
call from dev/sip-peer.sh pressing 2 takes the menu's second choice, whose
submit must reach the HTTP server, and the page ends with its result.
wellhost starts on the example's configuration without a warning.

    vxi_example.py BINDIR foreground | background

foreground: run.sh with standard input not a terminal (/dev/null): wellhost
            keeps running after its input ended, until run.sh is
            interrupted (SIGINT), which stops everything with exit 0.
background: run.sh --background returns at once and leaves the programs
            running (standard input /dev/null) until run.sh --stop.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "dev"))
import free_port  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from waiting import wait_for as wait_events  # noqa: E402

RUN = os.path.join(ROOT, "docs", "examples", "voicexml", "run.sh")
PEER = os.path.join(ROOT, "dev", "sip-peer.sh")
WAIT = 120


def fail(text, output=""):
    print("FAIL: " + text)
    if output:
        print(output[-4000:])
    sys.exit(1)


def check(condition, text, output=""):
    if not condition:
        fail(text, output)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_for(what, test, files, output=lambda: "", processes=()):
    check(wait_events(test, WAIT, files=files, processes=processes), "no %s within %d s" % (what, WAIT), output())


def ports():
    """The SIP, HTTP and MRCP ports: free, and each different."""
    chosen = []
    while len(chosen) < 3:
        port = free_port.sip_port()
        check(port is not None, "no free port")
        if port not in chosen:
            chosen.append(port)
    return chosen


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


def kill_leftovers(work, known):
    """The programs of a run (known, and those its pid file names) still
    alive, each then killed."""
    left = [pid for pid in set(known + run_pids(work)) if alive(pid)]
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    return left


def run_pids(work):
    return [int(word) for word in read(os.path.join(work, "pids")).split()]


def call_pressing_2(bindir, tmp, sip):
    env = dict(os.environ, VESK_BIN=bindir, VESK_WORK=os.path.join(tmp, "call"))
    done = subprocess.run(["bash", PEER, "call", "127.0.0.1:%d" % sip, "--digits", "2"], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=WAIT)
    check(done.returncode == 0 and "calls 1 connected 1 failed 0" in done.stdout,
          "the call to the example (exit %d)" % done.returncode, done.stdout)


def check_the_call(work):
    """The submit of choice 2 reached the HTTP server, after the page and
    its file prompt came from it; the page ended with its result."""
    http = os.path.join(work, "http.log")
    wait_for("submit at the HTTP server", lambda: "GET /thanks.vxml?choice=2 " in read(http), [http],
             lambda: read(http))
    log = read(http)
    for request in ("GET /menu.vxml ", "GET /welcome.wav "):
        check(request in log, "no '%s' at the HTTP server" % request.strip(), log)
    logs = os.path.join(work, "host", "logs")

    def results():
        texts = []
        for folder, _, files in os.walk(logs):
            texts += [read(os.path.join(folder, name)) for name in files]
        return "\n".join(texts)
    wait_for("page result 'rated'", lambda: "Vxi page exited, result 'rated'" in results(), [logs])
    return log.count("GET /thanks.vxml?choice=2 ")


def check_quiet_start(output):
    """The example's configurations load without a warning: before "up 3
    services" wellhost says only which channels are ready and where SIP
    listens (its own line)."""
    start = output.split("up 3 services")[0]
    said = [line for line in start.splitlines() if line.strip() and not re.match(r"^\w+ \d+ CE_CHANNEL_READY$", line)
            and "Opened sip udp listener on" not in line and not line.startswith("voicexml: ")]
    check(not said, "wellhost's start was not quiet:\n" + "\n".join(said))


def start_options(tmp):
    sip, http, mrcp = ports()
    rtp = free_port.rtp_block(2 * 8 + 4)
    check(rtp is not None, "no free RTP block")
    return sip, ["--sip-port", str(sip), "--http-port", str(http), "--mrcp-port", str(mrcp), "--rtp-base", str(rtp)]


def case_foreground(bindir, tmp):
    work = os.path.join(tmp, "fg")
    sip, options = start_options(tmp)
    out_path = os.path.join(tmp, "run.out")
    out = open(out_path, "w")
    env = dict(os.environ, VESK_BIN=bindir, VESK_WORK=work)
    run = subprocess.Popen(["bash", RUN] + options, env=env, stdin=subprocess.DEVNULL, stdout=out,
                           stderr=subprocess.STDOUT, start_new_session=True)
    pids = []
    try:
        wait_for("'up 3 services'", lambda: "up 3 services" in read(out_path) or run.poll() is not None,
                 [out_path], lambda: read(out_path), processes=[run])
        check(run.poll() is None, "run.sh ended at once (exit %s)" % run.poll(), read(out_path))
        check_quiet_start(read(out_path))
        pids = run_pids(work)
        check(len(pids) == 3, "the programs started: %s" % pids, read(out_path))
        call_pressing_2(bindir, tmp, sip)
        submits = check_the_call(work)
        # Its standard input ended long ago: wellhost still runs.
        check(run.poll() is None and all(alive(pid) for pid in pids), "a program ended by itself",
              read(out_path) + read(os.path.join(work, "mrcp.out")))
        run.send_signal(signal.SIGINT)
        code = run.wait(timeout=WAIT)
    finally:
        if run.poll() is None:
            run.send_signal(signal.SIGINT)
            try:
                run.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
        leftovers = kill_leftovers(work, pids)
    text = read(out_path)
    check(not leftovers, "programs outlived run.sh: %s" % leftovers, text)
    check(code == 0, "run.sh ended with %d after Ctrl-C" % code, text)
    check("stopping: Interrupt" in text and "voicexml: stopped" in text and text.rstrip().endswith("stopped (logs in %s)" % work),
          "no clean stop", text)
    print("foreground: the call pressing 2 submitted %d time(s); Ctrl-C stopped all three programs" % submits)


def case_background(bindir, tmp):
    work = os.path.join(tmp, "bg")
    sip, options = start_options(tmp)
    env = dict(os.environ, VESK_BIN=bindir, VESK_WORK=work)
    started = subprocess.run(["bash", RUN, "--background"] + options, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=WAIT)
    pids = run_pids(work)
    try:
        check(started.returncode == 0 and "running in the background" in started.stdout,
              "run.sh --background (exit %d)" % started.returncode, started.stdout)
        check(len(pids) == 3 and all(alive(pid) for pid in pids), "the programs started: %s" % pids,
              started.stdout + read(os.path.join(work, "wellhost.out")))
        check_quiet_start(read(os.path.join(work, "wellhost.out")))
        again = subprocess.run(["bash", RUN, "--background"] + options, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=WAIT)
        check(again.returncode == 2 and "already runs" in again.stdout, "a second start was not refused",
              again.stdout)
        call_pressing_2(bindir, tmp, sip)
        submits = check_the_call(work)
        check(all(alive(pid) for pid in pids), "a program ended by itself", read(os.path.join(work, "wellhost.out")))
    finally:
        stopped = subprocess.run(["bash", RUN, "--stop"], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, timeout=WAIT)
        leftovers = [pid for pid in pids if alive(pid)]
        for pid in leftovers:
            os.kill(pid, signal.SIGKILL)
    check(stopped.returncode == 0 and "voicexml: stopped" in stopped.stdout, "run.sh --stop", stopped.stdout)
    check(not leftovers, "programs outlived run.sh --stop: %s" % leftovers, stopped.stdout)
    wellhost = read(os.path.join(work, "wellhost.out"))
    check("stopping: Terminated" in wellhost and wellhost.rstrip().endswith("bye"), "wellhost's stop", wellhost)
    print("background: the call pressing 2 submitted %d time(s); --stop ended all three programs" % submits)


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ("foreground", "background"):
        print(__doc__)
        return 2
    bindir = os.path.abspath(sys.argv[1])
    tmp = tempfile.mkdtemp(prefix="vxi-example-")
    {"foreground": case_foreground, "background": case_background}[sys.argv[2]](bindir, tmp)
    subprocess.run(["rm", "-rf", tmp])
    return 0


if __name__ == "__main__":
    sys.exit(main())
