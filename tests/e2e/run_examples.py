#!/usr/bin/env python3
"""The worked scripts of docs/examples run unattended by dev/run.sh, and the
process control of dev/run.sh and dev/sip-peer.sh, with the programs of BINDIR
on loopback:

    run_examples.py BINDIR CASE

caller       caller.xml against dev/sip-peer.sh answer: exit 0, every call done,
             its recordings made; the results as CSV and well-formed XML; the
             answering peer's closing summary; then caller.xml with a prompt
             that does not exist: exit 1, every call in error, the missing
             prompt named as the cause
unanswered   caller.xml at a port where nothing answers: exit 1, every call
             failed, with its cause in the results
ivr          answerer.xml run by dev/run.sh, ivr.xml calling it: what the IVR
             sent back is what was pressed; Ctrl-C ends the answerer with its
             summary
load         load.xml against dev/sip-peer.sh answer, a few calls: exit 0
interrupt    load.xml stopped half-way by Ctrl-C, then by kill -TERM of the
             runner: the summary, one record per ended call in CSV and
             well-formed XML, exit 130 and 143, no engine left
peer         dev/sip-peer.sh answer prints the calls it refused and "answered N
             refused M"; Ctrl-C on dev/sip-peer.sh call stops its engine and
             prints the summary
counters     dev/run.sh's counter lines from an engine's progress lines, also
             those that follow its call marks, its summary of the results
             (causes grouped without their seconds), and one run at a time in
             a working folder (a stand-in engine)
usage        dev/run.sh: --help, bad values, unknown options and scripts that
             name unknown commands or options (refused, or loaded with
             --lenient)
"""
import csv
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ElementTree

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from waiting import ended as process_ended, wait_for  # noqa: E402
RUN = os.path.join(ROOT, "dev", "run.sh")
PEER = os.path.join(ROOT, "dev", "sip-peer.sh")
EXAMPLES = os.path.join(ROOT, "docs", "examples")
WAIT = 120  # the bound of every wait for a line or an exit


class Failure(Exception):
    pass


def check(condition, message, output=""):
    if not condition:
        raise Failure(message + ("\n--- output ---\n" + output if output else ""))


class Program:
    """A program started in a session of its own (as from a terminal, whose
    Ctrl-C reaches its process group), its output collected line by line."""

    def __init__(self, args, env, name):
        self.name = name
        self.lines = []
        self.changed = threading.Condition()
        self.process = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()

    def output(self):
        with self.changed:
            return "\n".join(self.lines)

    def wait_line(self, pattern, timeout=WAIT):
        """The first match of the regular expression in a line, waiting for it."""
        expression = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for line in self.lines:
                    found = expression.search(line)
                    if found:
                        return found
                over = not self.reader.is_alive() or time.monotonic() > deadline
                check(not over, f"{self.name}: no line '{pattern}'", "\n".join(self.lines))
                self.changed.wait(1.0)

    def interrupt(self):
        """Ctrl-C at a terminal: SIGINT to the process group."""
        os.killpg(self.process.pid, signal.SIGINT)

    def terminate(self):
        self.process.send_signal(signal.SIGTERM)

    def finish(self, timeout=WAIT):
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            raise Failure(f"{self.name} did not end\n" + self.output())
        self.reader.join(10)
        return code

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()


def environment(bindir, work):
    env = dict(os.environ)
    env["VESK_BIN"] = bindir
    env["VESK_WORK"] = work
    env.pop("VESK_TARGET", None)
    return env


def engine_pid(program):
    return int(program.wait_line(r"\(pid (\d+)\)").group(1))


def check_gone(pid, program):
    # Not a child of ours: its end is seen through a pidfd.
    check(process_ended(pid, 10), f"the engine {pid} of {program.name} is still running", program.output())


def results(csv_path, program):
    """The CSV records; the XML beside it is well-formed and holds the same calls."""
    check(os.path.exists(csv_path), f"no results file {csv_path}", program.output())
    with open(csv_path, newline="") as f:
        rows = list(csv.DictReader(f))
    xml_path = os.path.join(os.path.dirname(csv_path), "brox-results.xml")
    lint = subprocess.run(["xmllint", "--noout", xml_path], capture_output=True, text=True)
    check(lint.returncode == 0, f"{xml_path} is not well-formed: {lint.stderr}")
    calls = ElementTree.parse(xml_path).getroot().findall("call")
    check(sorted(c.get("number") for c in calls) == sorted(r["call"] for r in rows),
          "the XML and CSV records differ", open(xml_path).read())
    return rows


def counters(program, work):
    """A counter line for every progress line of the engine, also for those
    that follow its call marks (+ - . ^) on the same line."""
    with open(os.path.join(work, "brox.out"), errors="replace") as f:
        progress = len(re.findall(r"^[-+.^]*progress placed ", f.read(), re.M))
    shown = len(re.findall(r"^\d\d:\d\d:\d\d placed \d+ connected ", program.output(), re.M))
    check(progress >= 1 and shown == progress, f"{progress} progress lines, {shown} counter lines", program.output())


def summary(program):
    found = program.wait_line(r"^calls (\d+) done (\d+) failed (\d+) error (\d+)$")
    return [int(n) for n in found.groups()]


class Peer(Program):
    """dev/sip-peer.sh answer on a free port, ready."""

    def __init__(self, bindir, work, channels):
        port = subprocess.run([sys.executable, os.path.join(ROOT, "dev", "free_port.py"), "sip"],
                              capture_output=True, text=True, check=True).stdout.strip()
        self.port = int(port)
        super().__init__(["bash", PEER, "answer", "--port", port, "--channels", str(channels)],
                         environment(bindir, work), "sip-peer answer")
        self.wait_line("^sip-peer: ready$")

    def stop(self):
        self.terminate()
        code = self.finish()
        check(code == 0, f"the answering peer ended with {code}", self.output())
        return self.output()


def run_script(bindir, work, name, *args):
    return Program(["bash", RUN, os.path.join(EXAMPLES, name), *args], environment(bindir, work), "run " + name)


def run_done(bindir, tmp, peer, name, calls):
    """An example run against the peer until `calls` calls ended: exit 0, every
    call done, one record each. Gives the run, its count of calls and records."""
    csv_path = os.path.join(tmp, "out", "res.csv")
    run = run_script(bindir, os.path.join(tmp, "run"), name, "--target", f"127.0.0.1:{peer.port}",
                     "--calls", str(calls), "--results", csv_path)
    code = run.finish()
    check(code == 0, f"run ended with {code}", run.output())
    counters(run, os.path.join(tmp, "run"))
    ended, done, failed, error = summary(run)
    rows = results(csv_path, run)
    check(ended >= calls and done == ended and len(rows) == ended, "not every call done", run.output())
    return run, ended, rows


def case_caller(bindir, tmp):
    # The missing-prompt run hangs up each call as it connects and calls again
    # at once; a slow machine can take longer to free the answering channel
    # than the caller takes to call again, so the peer has room for that.
    peer = Peer(bindir, os.path.join(tmp, "peer"), 16)
    try:
        run, ended, rows = run_done(bindir, tmp, peer, "caller.xml", 2)
        for row in rows:
            check(row["result"] == "done" and row["cause"] == "" and float(row["setup"]) >= 0,
                  f"a record: {row}")
            check("connected" in row["output"] and "done, recorded" in row["output"], f"the output lines: {row}")
        recordings = os.listdir(os.path.join(tmp, "run", "recordings"))
        check(len([r for r in recordings if r.startswith("heard-")]) == ended, f"recordings {recordings}")
        check(re.search(r"^\d\d:\d\d:\d\d placed \d+ connected \d+ failed 0 active \d+ rate [\d.]+/s$",
                        run.output(), re.M), "no counter line", run.output())
        missing_prompt(bindir, tmp, peer)
    finally:
        output = peer.stop()
    check(re.search(r"^answered \d+ refused \d+$", output, re.M), "no closing summary of the peer", output)


def missing_prompt(bindir, tmp, peer):
    """A play of a prompt that does not exist sends the call to the script's
    error handler: the call is in error, with the prompt as its cause."""
    folder = os.path.join(tmp, "missing")
    os.makedirs(folder)
    with open(os.path.join(EXAMPLES, "caller.xml")) as f:
        script = f.read().replace('Message="caller.wav"', 'Message="missing.wav"')
    with open(os.path.join(folder, "caller.xml"), "w") as f:
        f.write(script)
    csv_path = os.path.join(folder, "out", "res.csv")
    run = Program(["bash", RUN, os.path.join(folder, "caller.xml"), "--target", f"127.0.0.1:{peer.port}",
                   "--calls", "2", "--results", csv_path], environment(bindir, os.path.join(folder, "run")),
                  "run missing prompt")
    code = run.finish()
    check(code == 1, f"run ended with {code}, not 1", run.output())
    ended, done, failed, error = summary(run)
    rows = results(csv_path, run)
    check(ended >= 2 and done == 0 and error == ended and len(rows) == ended, "not every call in error",
          run.output())
    for row in rows:
        check(row["result"] == "error" and row["cause"] == "prompt 'missing.wav' not played: No Data"
              and "failed" in row["output"], f"a record: {row}", run.output())


def case_unanswered(bindir, tmp):
    port = subprocess.run([sys.executable, os.path.join(ROOT, "dev", "free_port.py"), "sip"],
                          capture_output=True, text=True, check=True).stdout.strip()
    csv_path = os.path.join(tmp, "out", "res.csv")
    run = run_script(bindir, os.path.join(tmp, "run"), "caller.xml", "--target", f"127.0.0.1:{port}",
                     "--calls", "2", "--results", csv_path)
    code = run.finish()
    check(code == 1, f"run ended with {code}, not 1", run.output())
    counters(run, os.path.join(tmp, "run"))
    ended, done, failed, error = summary(run)
    rows = results(csv_path, run)
    check(ended >= 2 and done == 0 and failed == ended, "not every call failed", run.output())
    for row in rows:
        check(row["result"] == "failed" and row["cause"] != "" and row["setup"] == "", f"a record: {row}")
    check("run: causes: " in run.output(), "the causes are not named", run.output())


def case_ivr(bindir, tmp):
    answerer = run_script(bindir, os.path.join(tmp, "answerer"), "answerer.xml")
    try:
        port = answerer.wait_line(r"^run: SIP on 127\.0\.0\.1:(\d+),").group(1)
        answerer.wait_line("^answerer: channel 4 waiting$")
        ivr = run_script(bindir, os.path.join(tmp, "ivr"), "ivr.xml", "--target", f"127.0.0.1:{port}")
        code = ivr.finish()
        check(code == 0, f"the IVR walk-through ended with {code}", ivr.output() + "\n" + answerer.output())
        check("run: every channel has stopped" in ivr.output(), "the run did not end by itself", ivr.output())
        check(summary(ivr) == [2, 2, 0, 0], "not 2 calls done", ivr.output())
        for call in (1, 2):
            for digit in ("4", "2"):
                check(f"ivr: call {call} pressed {digit} and heard {digit}" in ivr.output(),
                      f"call {call}: {digit} not heard back", ivr.output())
        answerer.interrupt()
        code = answerer.finish()
        check(code == 130, f"the answerer ended with {code}, not 130 (Ctrl-C)", answerer.output())
        check(summary(answerer) == [2, 2, 0, 0], "the answerer did not see 2 calls done", answerer.output())
    finally:
        answerer.kill()


def case_load(bindir, tmp):
    peer = Peer(bindir, os.path.join(tmp, "peer"), 16)
    try:
        run_done(bindir, tmp, peer, "load.xml", 6)
    finally:
        peer.stop()


def case_interrupt(bindir, tmp):
    peer = Peer(bindir, os.path.join(tmp, "peer"), 16)
    try:
        for way in ("ctrl-c", "term"):
            csv_path = os.path.join(tmp, way, "res.csv")
            run = run_script(bindir, os.path.join(tmp, "run-" + way), "load.xml", "--target",
                             f"127.0.0.1:{peer.port}", "--results", csv_path)
            brox = engine_pid(run)
            def ended():
                return os.path.exists(csv_path) and sum(1 for _ in open(csv_path)) >= 3

            wait_for(lambda: ended() or run.process.poll() is not None, WAIT, files=[csv_path],
                     processes=[run.process])
            check(ended(), "no calls ended", run.output())
            if way == "ctrl-c":
                run.interrupt()
            else:
                run.terminate()
            code = run.finish()
            check("run: interrupted, stopping brox" in run.output(), f"{way}: not stopped", run.output())
            ended, done, failed, error = summary(run)
            rows = results(csv_path, run)
            check(len(rows) == ended and ended >= 2, f"{way}: {ended} calls, {len(rows)} records", run.output())
            check(code == (130 if way == "ctrl-c" else 143), f"{way}: exit {code}", run.output())
            check_gone(brox, run)
    finally:
        peer.stop()


def case_peer(bindir, tmp):
    # Two channels: one call at a time, the next ones refused.
    peer = Peer(bindir, os.path.join(tmp, "answer"), 2)
    try:
        caller = Program(["bash", PEER, "call", f"127.0.0.1:{peer.port}", "--calls", "3", "--rate", "3"],
                         environment(bindir, os.path.join(tmp, "call")), "sip-peer call")
        caller.finish()
        caller.wait_line(r"^calls 3 connected \d failed \d$")

        # Ctrl-C while calls go on: the engine stops, the summary is printed.
        caller = Program(["bash", PEER, "call", f"127.0.0.1:{peer.port}", "--calls", "50", "--rate", "2"],
                         environment(bindir, os.path.join(tmp, "call2")), "sip-peer call")
        brox = engine_pid(caller)
        caller.wait_line(r"^call \d+ connected$")
        caller.interrupt()
        code = caller.finish()
        check(code == 1, f"an interrupted run ended with {code}", caller.output())
        check("sip-peer: interrupted, stopping brox" in caller.output(), "not stopped", caller.output())
        caller.wait_line(r"^calls 50 connected \d+ failed \d+$")
        check_gone(brox, caller)
    finally:
        output = peer.stop()
    refused = re.findall(r"^sip-peer: call from .* refused: 486 Busy Here$", output, re.M)
    check(len(refused) >= 1, "no refused call shown", output)
    check(re.search(rf"^answered \d+ refused {len(refused)}$", output, re.M), "no closing summary", output)


def case_usage(bindir, tmp):
    env = environment(bindir, os.path.join(tmp, "work"))
    env["VESK_BIN"] = os.path.join(tmp, "no-programs")  # nothing here may start or build
    cases = [
        (["--help"], 0, r"^Usage: dev/run\.sh SCRIPT"),
        ([], 2, r"^run: SCRIPT is missing"),
        (["caller.xml", "--calls", "abc"], 2, r"^run: --calls needs a whole number from 1 to 100000000, not 'abc'$"),
        (["caller.xml", "--calls"], 2, r"^run: --calls needs a value$"),
        (["caller.xml", "--duration", "-3"], 2, r"^run: --duration needs a number above 0, not '-3'$"),
        (["caller.xml", "--results", "x.txt"], 2, r"^run: --results needs a file name ending in \.csv"),
        (["caller.xml", "--target", "nowhere:"], 2, r"^run: --target needs HOST:PORT"),
        (["caller.xml", "--fast"], 2, r"^run: unknown option '--fast'"),
        (["missing.xml"], 2, r"^run: no readable script 'missing\.xml'$"),
    ]
    for args, expected, pattern in cases:
        args = [os.path.join(EXAMPLES, a) if a.endswith(".xml") and a != "missing.xml" else a for a in args]
        done = subprocess.run(["bash", RUN, *args], env=env, capture_output=True, text=True, timeout=60)
        output = done.stdout + done.stderr
        check(done.returncode == expected, f"{args}: exit {done.returncode}, not {expected}", output)
        check(re.search(pattern, output, re.M), f"{args}: no line '{pattern}'", output)
        check(len(output.strip().splitlines()) == 1 or expected == 0, f"{args}: more than one line", output)
        check(not os.path.exists(os.path.join(tmp, "work")), f"{args}: a working folder was made")

    # A script that names an option its command does not know is refused
    # (exit 2, the line named); with --lenient it runs.
    script = os.path.join(tmp, "typo.xml")
    with open(script, "w") as f:
        f.write("""<?xml version="1.0"?>
<BROXScript>
  <Properties>
    <Instance Name="typo"/><UseArchitecture Value="sim"/><SimDelay Value="10"/>
    <NumberOfThreads Value="1"/><NumberOfChannels Value="1"/><TimeoutGranularity Value="1"/>
    <MaxErrorsAllowed Value="100"/><MaxErrorsAllowedPerChan Value="100"/>
  </Properties>
  <CallScripts>
    <Sender>
      <NOOP Label="BROXStartCall"/>
      <MAKECALL Dnis="1"/>
      <PLAY-DTMF Digits="1234#"/>
      <HANGUP/>
      <NOOP Label="BROXEndCall"/>
    </Sender>
    <Receiver><NOOP Label="BROXStartCall"/><NOOP Label="BROXEndCall"/></Receiver>
  </CallScripts>
</BROXScript>
""")
    env = environment(bindir, os.path.join(tmp, "typo"))
    strict = Program(["bash", RUN, script, "--calls", "2"], env, "run typo.xml")
    code = strict.finish()
    check(code == 2, f"a script with an unknown option ran ({code})", strict.output())
    check(re.search(r"^brox: line 12: PLAY-DTMF has no option 'Digits'; its options are SendTo, DTMFString",
                    strict.output(), re.M), "the unknown option is not named", strict.output())
    lenient = Program(["bash", RUN, script, "--calls", "2", "--lenient"], env, "run typo.xml --lenient")
    code = lenient.finish()
    check(code == 0, f"--lenient: exit {code}", lenient.output())
    check(summary(lenient)[0] >= 2, "--lenient: no calls", lenient.output())
    # A run that never ends by itself ends after its duration.
    timed = Program(["bash", RUN, script, "--duration", "1.5", "--lenient"], env, "run typo.xml --duration")
    code = timed.finish()
    check(code == 0 and "run: 1.5 s have passed, stopping brox" in timed.output(), f"--duration: exit {code}",
          timed.output())
    check(summary(timed)[0] >= 1, "--duration: no calls", timed.output())


# An engine that prints what brox prints at the start of a run, its counter
# lines (the second after the call marks of calls placed and ended, as brox
# puts them on the same line) and the end of its channels, then waits for
# "exit"; the records of two calls, one done and one failed with a cause
# that holds a comma.
FAKE_BROX = """#!/bin/sh
echo 'Ready to start, type "start" when ready.'
read -r line
echo "progress placed 0 connected 0 done 0 failed 0 error 0 active 0"
if [ -n "${FAKE_HOLD:-}" ]; then
    while read -r line; do [ "$line" = exit ] && exit 0; done
fi
printf '%s\\n' channel,call,start,end,invite,answer,setup,result,cause,output 1,1,s,e,i,a,0.1,done,, \\
    '2,2,s,e,i,,,failed,"busy, later",' '1,3,s,e,i,,,failed,no answer after 19 s,' \\
    '2,4,s,e,i,,,failed,no answer after 21 s,' >"$VESK_RESULTS"
printf '+-+'
echo "progress placed 2 connected 1 done 1 failed 1 error 0 active 0"
printf '.'
echo "All channels have stopped"
while read -r line; do [ "$line" = exit ] && exit 0; done
"""


def case_counters(bindir, tmp):
    fake = os.path.join(tmp, "bin")
    os.makedirs(fake)
    with open(os.path.join(fake, "brox"), "w") as f:
        f.write(FAKE_BROX)
    os.chmod(os.path.join(fake, "brox"), 0o755)
    work = os.path.join(tmp, "run")

    # A second run in a working folder in use is refused; the first goes on.
    env = environment(fake, work)
    env["FAKE_HOLD"] = "1"
    held = Program(["bash", RUN, os.path.join(EXAMPLES, "load.xml")], env, "run load.xml (held)")
    try:
        held.wait_line(r"^\d\d:\d\d:\d\d placed 0 ")
        second = subprocess.run(["bash", RUN, os.path.join(EXAMPLES, "load.xml")], env=environment(fake, work),
                                capture_output=True, text=True, timeout=60)
        output = second.stdout + second.stderr
        check(second.returncode == 2 and re.search(rf"^run: the working folder {re.escape(work)} is in use by "
                                                   "another run", output, re.M), "a second run was not refused", output)
        check(os.path.exists(os.path.join(work, "brox.out")), "the first run's folder was removed", output)
        held.terminate()
        check(held.finish() == 143, "the first run did not end as stopped by SIGTERM", held.output())
        check(summary(held) == [0, 0, 0, 0], "the first run's summary", held.output())
    finally:
        held.kill()

    run = run_script(fake, work, "load.xml")
    code = run.finish()
    check(code == 1, f"run ended with {code}, not 1", run.output())
    shown = re.findall(r"^\d\d:\d\d:\d\d (placed .*) rate [\d.]+/s$", run.output(), re.M)
    check(shown == ["placed 0 connected 0 failed 0 active 0", "placed 2 connected 1 failed 1 active 0"],
          f"the counter lines: {shown}", run.output())
    check(run.output().count("every channel has stopped") == 1, "the end is not said once", run.output())
    check(summary(run) == [4, 1, 3, 0], "not one call done and three failed", run.output())
    check(re.search(r"^run: causes: busy, later: 1 call$", run.output(), re.M), "the cause is not named whole",
          run.output())
    check(re.search(r"^run: causes: no answer: 2 calls$", run.output(), re.M),
          "the causes are not grouped without their seconds", run.output())


CASES = {"caller": case_caller, "unanswered": case_unanswered, "ivr": case_ivr, "load": case_load,
         "interrupt": case_interrupt, "peer": case_peer, "usage": case_usage,
         "counters": case_counters}


def main(args, cases=CASES, name="run_examples", usage=__doc__):
    """Runs the case args[1] with the programs of args[0] in a scratch folder."""
    if len(args) != 2 or args[1] not in cases:
        print(usage, file=sys.stderr)
        return 2
    bindir = os.path.abspath(args[0])
    with tempfile.TemporaryDirectory(prefix=f"vesk-{name}-") as tmp:
        try:
            cases[args[1]](bindir, tmp)
        except Failure as failure:
            print(f"{name} {args[1]}: {failure}", file=sys.stderr)
            return 1
    print(f"{name} {args[1]}: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
