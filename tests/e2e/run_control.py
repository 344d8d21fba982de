#!/usr/bin/env python3
"""A load run the user controls, with sipp as the far end that counts what
it received (its own message trace), on loopback:

    run_control.py BINDIR CASE

exact      dev/run.sh --calls 8 against sipp answering 486: exactly 8 INVITEs
           reach sipp, every call failed with its cause grouped in the
           summary, and a failed call's channel waited before its next call
rate       --rate 20 for 60 calls against sipp answering: sipp receives the
           INVITEs at 19 to 21 a second; --max-calls-at-once holds the calls
           at once to its bound
interrupt  Ctrl-C half way through a run: no INVITE reaches sipp after it,
           every call sipp answered gets its BYE, the run exits 130 with its
           summary and records
twice      Ctrl-C while calls hold, then Ctrl-C again: the engine ends at
           once (it says so), the run exits 130, the results stay readable
term       SIGTERM to the engine itself while its calls hold (longer than
           the engine waits): it hangs them up (sipp sees every BYE), writes
           their records and its buffered logs, and ends with 143
target     an unresolvable --target host or a port out of range is refused
           before anything starts
"""
import csv
import datetime
import os
import re
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from waiting import ended as process_ended, poll_until, udp_queue_empty, wait_for  # noqa: E402
from run_examples import (ROOT, RUN, WAIT, Program, check, engine_pid, environment, main,  # noqa: E402
                          results, summary)

SIPP_SCENARIOS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sipp")


def free_port():
    return int(subprocess.run([sys.executable, os.path.join(ROOT, "dev", "free_port.py"), "sip"],
                              capture_output=True, text=True, check=True).stdout.strip())


class Sipp:
    """sipp as the called party on a free port (its own uas, or a scenario
    file), writing every message it receives and sends to a trace."""

    def __init__(self, tmp, scenario=None):
        self.port = free_port()
        self.trace = os.path.join(tmp, f"sipp-{self.port}.log")
        args = ["sipp", "-i", "127.0.0.1", "-p", str(self.port), "-nostdin", "-trace_msg", "-message_file",
                self.trace, "-timeout", "300s"]
        args += ["-sf", scenario] if scenario else ["-sn", "uas"]
        self.process = subprocess.Popen(args, cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True)
        def taken():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
                try:
                    probe.bind(("127.0.0.1", self.port))
                    return False
                except OSError:
                    return True

        # It says nothing as it starts: ready once it holds its port (looked at).
        poll_until(lambda: taken() or self.process.poll() is not None, 20)
        check(taken(), "sipp did not start", self.process.stderr.read() if self.process.poll() is not None else "")

    def received_all(self):
        """Waits until sipp has taken every datagram sent to it so far (its
        socket's receive queue is empty): a message sent before is in its trace."""
        check(poll_until(lambda: udp_queue_empty(self.port), 10), "sipp did not take what was sent to it")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def messages(self):
        """(wall time, direction, first line, Call-ID) of every message."""
        if not os.path.exists(self.trace):
            return []
        with open(self.trace, errors="replace") as f:
            text = f.read()
        found = []
        for block in re.split(r"^-{20,} ", text, flags=re.M)[1:]:
            lines = block.splitlines()
            stamp = datetime.datetime.strptime(lines[0].strip(), "%Y-%m-%d %H:%M:%S.%f").timestamp()
            direction = "in" if "received" in lines[1] else "out"
            body = [line for line in lines[2:] if line.strip()]
            first = body[0] if body else ""
            call_id = next((line.split(":", 1)[1].strip() for line in body if line.lower().startswith("call-id:")), "")
            found.append((stamp, direction, first, call_id))
        return found

    def invites(self):
        """The times of the INVITEs received, one per call (retransmissions left out)."""
        seen = {}
        for stamp, direction, first, call_id in self.messages():
            if direction == "in" and first.startswith("INVITE ") and call_id not in seen:
                seen[call_id] = stamp
        return sorted(seen.values())

    def calls(self, method):
        return {call_id for _, direction, first, call_id in self.messages()
                if direction == "in" and first.startswith(method + " ")}

    def answered(self):
        return {call_id for _, direction, first, call_id in self.messages()
                if direction == "out" and first.startswith("SIP/2.0 200") }


def write_script(tmp, name, channels, hold_tenths):
    """A caller of VESK_TARGET on `channels` channels: each call is held
    hold_tenths tenths of a second, then hung up."""
    path = os.path.join(tmp, name + ".xml")
    with open(path, "w") as f:
        f.write(f"""<?xml version="1.0"?>
<BROXScript>
  <Properties>
    <Instance Name="{name}"/>
    <UseArchitecture Value="class"/>
    <Class Configuration="{name}"/>
    <NumberOfThreads Value="2"/>
    <NumberOfChannels Value="{channels // 2}"/>
    <TimeoutGranularity Value="1"/>
    <LogLevel Value="Info" Flush="False"/>
    <MaxErrorsAllowed Value="100000"/>
    <MaxErrorsAllowedPerChan Value="100000"/>
  </Properties>
  <CallScripts>
    <Sender>
      <NOOP Label="BROXStartCall"/>
      <MAKECALL Ani="0" Dnis="#VESK_TARGET" Timeout="100"/>
      <DELAY Duration="{hold_tenths}"/>
      <HANGUP Timeout="50"/>
      <GOTO DestLabel="BROXEndCall"/>
      <GOTO Label="BROXHangup" DestLabel="BROXEndCall"/>
      <HANGUP Label="BROXError" Timeout="50"/>
      <NOOP Label="BROXEndCall"/>
    </Sender>
    <Receiver><NOOP Label="BROXStartCall"/><NOOP Label="BROXEndCall"/></Receiver>
  </CallScripts>
</BROXScript>
""")
    return path


def run(bindir, tmp, script, *args, name="run"):
    return Program(["bash", RUN, script, *args], environment(bindir, os.path.join(tmp, name)), name)


def case_exact(bindir, tmp):
    sipp = Sipp(tmp, os.path.join(SIPP_SCENARIOS, "refuse.xml"))
    try:
        csv_path = os.path.join(tmp, "out", "res.csv")
        runner = run(bindir, tmp, os.path.join(ROOT, "docs", "examples", "caller.xml"), "--target",
                     f"127.0.0.1:{sipp.port}", "--calls", "8", "--results", csv_path)
        code = runner.finish()
        sipp.received_all()  # a late INVITE is counted too
    finally:
        sipp.stop()
    invites = sipp.invites()
    check(len(invites) == 8, f"sipp received {len(invites)} INVITEs, not 8", runner.output())
    check(code == 1, f"exit {code}, not 1", runner.output())
    check(summary(runner) == [8, 0, 8, 0], "not 8 failed calls", runner.output())
    check(re.search(r"^run: causes: disconnect code 486 Busy Here: 8 calls$", runner.output(), re.M),
          "the cause is not grouped", runner.output())
    rows = results(csv_path, runner)
    check(all(r["invite"] and not r["answer"] for r in rows), "the records' INVITE and answer times", str(rows))
    # A failed call's channel waits 1 s before its next call.
    by_channel = {}
    for row in rows:
        by_channel.setdefault(row["channel"], []).append(row)
    for channel, calls in by_channel.items():
        stamps = sorted(datetime.datetime.strptime(r["invite"][:23], "%Y-%m-%dT%H:%M:%S.%f").timestamp()
                        for r in calls)
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        check(all(gap >= 0.95 for gap in gaps), f"channel {channel} called again too soon: {gaps}")


def case_rate(bindir, tmp):
    sipp = Sipp(tmp)
    try:
        script = write_script(tmp, "rate", 40, 5)
        runner = run(bindir, tmp, script, "--target", f"127.0.0.1:{sipp.port}", "--calls", "60", "--rate", "20")
        code = runner.finish()
        check(code == 0, f"exit {code}", runner.output())
        invites = sipp.invites()
        check(len(invites) == 60, f"sipp received {len(invites)} INVITEs, not 60", runner.output())
        rate = (len(invites) - 1) / (invites[-1] - invites[0])
        check(19 <= rate <= 21, f"sipp's rate {rate:.2f}/s, not 20", runner.output())
        print(f"run_control rate: sipp received {len(invites)} INVITEs at {rate:.2f} a second")
        check(re.search(r"^\d\d:\d\d:\d\d placed \d+ .* rate [\d.]+/s \(of 20/s\)$", runner.output(), re.M),
              "no counter line with the rate", runner.output())

        # At most 3 calls at once: at no moment has sipp more than 3 calls
        # answered and not yet ended.
        before = set(sipp.calls("INVITE"))
        script = write_script(tmp, "atonce", 10, 5)
        runner = run(bindir, tmp, script, "--target", f"127.0.0.1:{sipp.port}", "--calls", "12",
                     "--max-calls-at-once", "3", name="atonce")
        code = runner.finish()
        check(code == 0, f"--max-calls-at-once: exit {code}", runner.output())
        sipp.received_all()
        events = []
        for stamp, direction, first, call_id in sipp.messages():
            if call_id in before or direction != "in":
                continue
            if first.startswith("INVITE "):
                events.append((stamp, 1, call_id))
            elif first.startswith("BYE "):
                events.append((stamp, -1, call_id))
        started = {call_id for _, step, call_id in events if step == 1}
        check(len(started) == 12, f"--max-calls-at-once: {len(started)} calls", runner.output())
        at_once = peak = 0
        seen = set()
        for _, step, call_id in sorted(events):
            if step == 1 and call_id in seen:
                continue
            seen.add(call_id)
            at_once += step
            peak = max(peak, at_once)
        check(peak <= 3, f"{peak} calls at once", runner.output())
    finally:
        sipp.stop()


def case_interrupt(bindir, tmp):
    sipp = Sipp(tmp)
    try:
        script = write_script(tmp, "stopme", 8, 10)
        csv_path = os.path.join(tmp, "out", "res.csv")
        runner = run(bindir, tmp, script, "--target", f"127.0.0.1:{sipp.port}", "--rate", "8", "--results", csv_path)
        brox = engine_pid(runner)
        wait_for(lambda: len(sipp.invites()) >= 12 or runner.process.poll() is not None, WAIT, files=[sipp.trace],
                 processes=[runner.process])
        check(len(sipp.invites()) >= 12, "no calls placed", runner.output())
        interrupted = time.time()
        runner.interrupt()
        code = runner.finish()
        sipp.received_all()  # a late INVITE is counted too
    finally:
        sipp.stop()
    check(code == 130, f"exit {code}, not 130", runner.output())
    check("run: interrupted, stopping brox" in runner.output(), "not stopped", runner.output())
    late = [t - interrupted for t in sipp.invites() if t > interrupted + 0.5]
    check(not late, f"{len(late)} INVITEs after the interrupt (at {late[:5]} s)", runner.output())
    answered = sipp.answered()
    byes = sipp.calls("BYE")
    check(answered and answered <= byes, f"{len(answered - byes)} answered calls got no BYE", runner.output())
    ended, done, failed, error = summary(runner)
    rows = results(csv_path, runner)
    check(len(rows) == ended and ended >= len(answered), f"{ended} calls, {len(rows)} records, "
          f"{len(answered)} answered", runner.output())
    # Not a child of ours: its end is seen through a pidfd.
    check(process_ended(brox, 10), "the engine is still running", runner.output())


def case_twice(bindir, tmp):
    sipp = Sipp(tmp)
    try:
        script = write_script(tmp, "twice", 4, 600)
        csv_path = os.path.join(tmp, "out", "res.csv")
        runner = run(bindir, tmp, script, "--target", f"127.0.0.1:{sipp.port}", "--calls", "4", "--results",
                     csv_path)
        brox = engine_pid(runner)
        wait_for(lambda: len(sipp.answered()) >= 4 or runner.process.poll() is not None, WAIT, files=[sipp.trace],
                 processes=[runner.process])
        check(len(sipp.answered()) >= 4, "the calls did not connect", runner.output())
        runner.interrupt()
        runner.wait_line(r"^run: interrupted, stopping brox")
        work = os.path.join(tmp, "run")
        stopping = wait_for(lambda: "Signal INT: stopping the run" in
                            open(os.path.join(work, "brox.out"), errors="replace").read(), WAIT,
                            files=[os.path.join(work, "brox.out")])
        check(stopping, "the engine did not take the first Ctrl-C", runner.output())
        runner.interrupt()
        code = runner.finish()
    finally:
        sipp.stop()
    check(code == 130, f"exit {code}, not 130", runner.output())
    check("run: ending brox at once" in runner.output(), "the second Ctrl-C was not passed on", runner.output())
    with open(os.path.join(work, "brox.out"), errors="replace") as f:
        out = f.read()
    check("Signal INT again: ending at once" in out, "the engine did not end at once", out[-3000:])
    results(csv_path, runner)
    check(not os.path.exists(f"/proc/{brox}"), "the engine is still running", runner.output())


def case_term(bindir, tmp):
    sipp = Sipp(tmp)
    try:
        # Calls held 60 s: the engine's stop hangs them up after its 10 s.
        script = write_script(tmp, "held", 4, 600)
        csv_path = os.path.join(tmp, "out", "res.csv")
        runner = run(bindir, tmp, script, "--target", f"127.0.0.1:{sipp.port}", "--calls", "4", "--results",
                     csv_path)
        brox = engine_pid(runner)
        wait_for(lambda: len(sipp.answered()) >= 4 or runner.process.poll() is not None, WAIT, files=[sipp.trace],
                 processes=[runner.process])
        check(len(sipp.answered()) >= 4, "the calls did not connect", runner.output())
        os.kill(brox, signal.SIGTERM)
        code = runner.finish()
        # The BYEs left before the engine ended; wait for sipp's trace to show them.
        wait_for(lambda: sipp.answered() <= sipp.calls("BYE"), WAIT, files=[sipp.trace])
    finally:
        sipp.stop()
    work = os.path.join(tmp, "run")
    with open(os.path.join(work, "brox.out"), errors="replace") as f:
        out = f.read()
    check("Signal TERM: stopping the run" in out, "the engine did not say it stops", out[-3000:])
    check(re.search(r"^run: brox ended with 143$", runner.output(), re.M), "the engine's exit is not 143",
          runner.output())
    answered = sipp.answered()
    byes = sipp.calls("BYE")
    check(len(answered) == 4 and answered <= byes, f"{len(answered - byes)} of 4 calls got no BYE", runner.output())
    rows = results(csv_path, runner)
    check(len(rows) == 4 and all(r["result"] == "error" and r["cause"] == "cut short: the run was stopped"
                                 for r in rows), f"the records: {rows}", runner.output())
    logs = "".join(open(os.path.join(work, "logs", name), errors="replace").read()
                   for name in os.listdir(os.path.join(work, "logs")) if name.startswith("held-t_"))
    check("The run is stopping: the call still going is ended now" in logs, "the buffered log lines are lost",
          logs[-2000:])
    with open(os.path.join(work, "brox.out"), errors="replace") as f:
        check(f.read().rstrip().endswith("Exiting"), "the engine did not end through its shut-down")
    check(code == 1, f"the run's exit {code}", runner.output())


def case_target(bindir, tmp):
    env = environment(bindir, os.path.join(tmp, "work"))
    env["VESK_BIN"] = os.path.join(tmp, "no-programs")
    example = os.path.join(ROOT, "docs", "examples", "caller.xml")
    for target, pattern in (("nohostport.invalid:5060", r"^run: --target host 'nohostport\.invalid' does not resolve$"),
                            ("127.0.0.1:70000", r"^run: --target needs a port from 1 to 65535, not '70000'$"),
                            ("127.0.0.1:0", r"^run: --target needs a port from 1 to 65535, not '0'$")):
        done = subprocess.run(["bash", RUN, example, "--target", target], env=env, capture_output=True, text=True,
                              timeout=60)
        output = done.stdout + done.stderr
        check(done.returncode == 2, f"{target}: exit {done.returncode}", output)
        check(re.search(pattern, output, re.M) and len(output.strip().splitlines()) == 1, f"{target}: {output}")
        check(not os.path.exists(os.path.join(tmp, "work")), f"{target}: a working folder was made")


CASES = {"exact": case_exact, "rate": case_rate, "interrupt": case_interrupt, "twice": case_twice,
         "term": case_term, "target": case_target}


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:], CASES, "run_control", __doc__))
