#!/usr/bin/env python3
"""The SIP platform in the channel layer's host program (classhost) against
baresip driven through its ctrl_tcp commands: baresip calls, the call is
answered, baresip holds it and resumes it (our channel's log shows the
outgoing stream stopped and started again), then we transfer baresip blind
to another of our numbers: baresip calls it (channel 1 answers) and reports
the transfer done, which the first channel hears as event 17 "1","OK".

    callwire_baresip.py <classhost program>
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "dev"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "tests", "support"))
import free_port  # noqa: E402
from waiting import wait_for  # noqa: E402


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def free_port_for(kind, *args):
    """A free port below the ports the system hands out for port 0 (see
    dev/free_port.py): the programs bind theirs seconds later."""
    port = kind(*args)
    if port is None:
        fail("no free port")
    return port


class Host:
    """classhost with its event lines collected."""

    def __init__(self, program, folder):
        self.lines = []
        self.ended = False
        self.lock = threading.Condition()
        self.proc = subprocess.Popen([program, "midcall", "3"], cwd=folder, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=open(folder + "/errors.txt", "w"), text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))
                self.lock.notify_all()
        with self.lock:
            self.ended = True
            self.lock.notify_all()

    def write(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def wait_line(self, pattern, seconds=20):
        """Waits, line by line as they come, for one that matches pattern."""
        def seen():
            return any(re.search(pattern, line) for line in self.lines)

        with self.lock:
            if not self.lock.wait_for(lambda: seen() or self.ended, seconds) or not seen():
                fail("no line '%s' from classhost:\n%s" % (pattern, "\n".join(self.lines)))

    def stop(self):
        try:
            self.write("quit")
            self.proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass
        try:
            return self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return -1


class Baresip:
    """baresip with its ctrl_tcp interface (netstring-framed JSON)."""

    def __init__(self, home, ctrl_port):
        self.proc = subprocess.Popen(["baresip", "-f", home], cwd=home, stdin=subprocess.DEVNULL,
                                     stdout=open(home + "/out.txt", "w"), stderr=subprocess.STDOUT)
        self.token = 0
        self.sock = None

        def connected():
            try:
                self.sock = socket.create_connection(("127.0.0.1", ctrl_port), timeout=1)
                return True
            except OSError:
                return False

        def ready():
            return "baresip is ready" in open(home + "/out.txt", errors="replace").read()

        # Its ctrl_tcp module listens before it says it is ready.
        wait_for(lambda: ready() or self.proc.poll() is not None, 20, files=[home + "/out.txt"],
                 processes=[self.proc])
        if ready() and connected():
            return
        if self.proc.poll() is not None:
            # A port it was given was taken meanwhile: the caller tries
            # again with others.
            self.failure = open(home + "/out.txt").read()[-3000:]
            return
        fail("baresip's ctrl_tcp did not open:\n" + open(home + "/out.txt").read()[-3000:])

    def command(self, name, params=""):
        self.token += 1
        body = json.dumps({"command": name, "params": params, "token": str(self.token)}).encode()
        self.sock.sendall(b"%d:%s," % (len(body), body))

    def stop(self):
        try:
            self.command("quit")
        except OSError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def wait_log(folder, pattern, seconds=20):
    """A line of a channel log of classhost that matches pattern."""
    def logged():
        for root, _, files in os.walk(folder + "/logs"):
            for name in files:
                if "chan-000" in name:
                    with open(os.path.join(root, name), errors="replace") as f:
                        if re.search(pattern, f.read()):
                            return True
        return False

    if not wait_for(logged, seconds, files=[folder + "/logs"]):
        fail("no log line '%s' in channel 0's log" % pattern)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    classhost = sys.argv[1]
    if shutil.which("baresip") is None:
        print("baresip is not installed: skipped")
        return 0
    work = tempfile.mkdtemp(prefix="vesk-callwire-baresip-")
    host_folder = work + "/host"
    home = work + "/baresip"
    os.makedirs(host_folder)
    os.makedirs(home)
    port = free_port_for(free_port.sip_port)
    with open(host_folder + "/class.xml", "w") as f:
        f.write("<ClassConfig><Configuration Name=\"midcall\"><Log Level=\"Info\" Flush=\"True\"/>"
                "<Sip UdpPort=\"%d\" ViaIp=\"127.0.0.1\" Middleman=\"true\"/>"
                "<Environment SpeakRtpPortBase=\"%d\"/>"
                "<Rtp Coders=\"8|squeezer/RtpCoderAlaw|PCMA/8000|alaw|8000\"/>"
                "<Services><Lines Instance=\"siplines\" CallControl=\"callwire\" Media=\"mediawire\"/></Services>"
                "</Configuration></ClassConfig>\n" % (port, free_port_for(free_port.rtp_block, 8)))
    tone = home + "/tone.wav"
    if subprocess.call(["sox", "-q", "-n", "-r", "8000", "-c", "1", "-b", "16", tone, "synth", "30", "sine", "1000",
                        "vol", "0.5"]) != 0:
        fail("sox could not make the tone")
    host = Host(classhost, host_folder)
    host.write("wait 0\nwait 1\nwait 2")
    for attempt in range(3):
        sip = free_port_for(free_port.sip_port, True)
        ctrl = free_port_for(free_port.sip_port)
        rtp = free_port_for(free_port.rtp_block, 20)
        with open(home + "/config", "w") as f:
            f.write("poll_method epoll\nsip_listen 127.0.0.1:%d\nsip_transports udp\nnet_interface 127.0.0.1\n"
                    "audio_player aubridge,x\naudio_alert aubridge,x\naudio_source aufile,%s\n"
                    "rtp_ports %d-%d\nmodule_path /usr/lib/baresip/modules\n"
                    "module g711.so\nmodule aufile.so\nmodule aubridge.so\n"
                    "module_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
                    "ctrl_tcp_listen 127.0.0.1:%d\n" % (sip, tone, rtp, rtp + 19, ctrl))
        with open(home + "/accounts", "w") as f:
            f.write("<sip:bare@127.0.0.1:%d>;regint=0;answermode=auto\n" % sip)
        bare = Baresip(home, ctrl)
        if bare.sock is not None:
            break
        print("baresip ended at once (attempt %d):\n%s" % (attempt + 1, bare.failure))
    else:
        host.stop()
        fail("baresip could not start")
    try:
        bare.command("dial", "sip:service@127.0.0.1:%d" % port)
        host.wait_line(r"^0 CE_RING <calldata")
        host.write("answer 0")
        host.wait_line(r"^0 CE_CONNECTED")
        bare.command("hold")
        wait_log(host_folder, r"Reinvited, going on hold")
        bare.command("resume")
        wait_log(host_folder, r"Reinvited, going off hold, streaming to 127\.0\.0\.1:\d+")
        host.write("transfer 0 TransferBlind sip:agent@127.0.0.1:%d" % port)
        host.wait_line(r"^1 CE_RING <calldata")
        host.write("answer 1")
        host.wait_line(r"^0 CE_TRANSFER_RESULT 1\|OK")
        host.write("hangup 0\nhangup 1")
        host.wait_line(r"^1 CE_CALL_GONE")
    finally:
        bare.stop()
        code = host.stop()
    if code != 0:
        fail("classhost ended with %d:\n%s" % (code, open(host_folder + "/errors.txt").read()[-3000:]))
    print("baresip held and resumed the call, then was transferred blind and reported it done")
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
