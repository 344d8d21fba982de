"""The MRCP simulator (the mrcp program) for the project's Python programs:
writes its class.xml into a work folder of the caller's, starts it there on a
port the system chooses, and stops it.

    from mrcp_simulator import MrcpSimulator

    with MrcpSimulator(bindir, work, tts_channels=4, asr_channels=2) as simulator:
        talk_to("127.0.0.1", simulator.port)

The simulator's console output is read all along (a pipe nobody reads would
stop it once full); the last lines are kept for a report when it fails."""
import collections
import os
import re
import signal
import subprocess
import threading
import time


def class_xml(tts_channels=1, asr_channels=1, version=None, streamers=1, rtp=None, log_level=None):
    """The simulator's configuration: test engines, loopback, port 0 and RTP
    ports the system chooses. rtp: more attributes of the Rtp element."""
    environment = ('Port="0" LocalIpAddress="127.0.0.1" TtsTechnology="testtone" AsrTechnology="testgrammar" '
                   'TtsChannels="%d" AsrChannels="%d" RecognizeRtpPortBase="0" SpeakRtpPortBase="0"'
                   % (tts_channels, asr_channels))
    if version is not None:
        environment = 'MrcpVersion="%d" ' % version + environment
    rtp_attributes = 'Streamers="%d"' % streamers + "".join(' %s="%s"' % item for item in (rtp or {}).items())
    log = '<Log Level="%s"/>' % log_level if log_level else ""
    return ('<ClassConfig><Configuration Name="mrcp"><Environment %s/><Rtp %s/>'
            '<Sip Middleman="true" ViaIp="127.0.0.1"/>%s<Services><Lines Instance="mrcp" CallControl="callwire" '
            'Media="mediawire"/></Services></Configuration></ClassConfig>\n' % (environment, rtp_attributes, log))


class MrcpSimulator:
    """One simulator process. The keywords are those of class_xml."""

    def __init__(self, bindir, work, **config):
        self.bindir = os.path.abspath(bindir)  # the process runs in the work folder
        self.work = work
        self.config = config
        self.proc = None
        self.port = None
        self.lines = collections.deque(maxlen=50)
        self._ready = threading.Event()
        self._reader = None

    @property
    def pid(self):
        return self.proc.pid

    def start(self, timeout=60):
        """Starts it and returns its port once it says it is ready."""
        os.makedirs(self.work, exist_ok=True)
        with open(os.path.join(self.work, "class.xml"), "w") as f:
            f.write(class_xml(**self.config))
        # A session of its own: stop() can end it with everything it started.
        self.proc = subprocess.Popen([os.path.join(self.bindir, "mrcp"), "mrcp"], cwd=self.work,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, errors="replace", start_new_session=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self._ready.wait(timeout) or self.port is None:
            self.stop()
            raise RuntimeError("the MRCP simulator did not start; its last lines:\n" + "\n".join(self.lines))
        return self.port

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            if self.port is None:
                match = re.search(r"listening on port (\d+)", line)
                if match:
                    self.port = int(match.group(1))
            if self.port is not None and "ready" in line:
                self._ready.set()
        self._ready.set()  # it ended

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, timeout=30):
        """Asks it to exit on its console; ends it when it does not."""
        if self.proc is None or self.proc.poll() is not None:
            return
        try:
            self.proc.stdin.write("exit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=timeout)
            return
        except (OSError, ValueError, subprocess.TimeoutExpired):
            pass
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(self.proc.pid, sig)
                self.proc.wait(timeout=10)
                return
            except (OSError, subprocess.TimeoutExpired):
                time.sleep(0.1)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False
