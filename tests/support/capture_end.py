"""The end of a capture on the loopback, known rather than guessed.

A capture takes its packets from the kernel in batches, a moment behind the
senders: stopped right after the traffic, it may lack the last packets.
CaptureEnd holds a UDP port of its own for the capture to take as well
(capture_filter); finish sends one datagram to it, after the traffic the
checks need, and stops the capture once its file holds that datagram: loopback
packets are captured in the order sent, so everything before it is in too.
The datagram is plain text to a port no program uses: no dissector takes it
for RTP, RTCP or SIP.

    python3 capture_end.py FILE HOST PORT [SECONDS]
sends such a datagram to HOST:PORT (a port the capture takes and no program
uses any longer) and waits until FILE holds it: exit 0, or 1 after SECONDS
(default 30)."""

import os
import signal
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from waiting import wait_for  # noqa: E402


def _token():
    return b"capture end " + os.urandom(8).hex().encode()


def send_and_wait(path, address, seconds=30):
    """Sends the end datagram to address; true once the file at path holds it."""
    token = _token()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        sender.sendto(token, address)
    seen = {"offset": 0}

    def holds():
        try:
            with open(path, "rb") as f:
                f.seek(seen["offset"])
                data = f.read()
        except OSError:
            return False
        if token in data:
            return True
        # Only what came since, with room for a token cut in two.
        seen["offset"] = max(0, seen["offset"] + len(data) - len(token))
        return False

    return wait_for(holds, seconds, files=[path])


class CaptureEnd:
    """A port of ours on 127.0.0.1 for the capture's last datagram."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def capture_filter(self):
        """To be joined with "or" to the capture's own filter."""
        return "udp port %d" % self.port

    def finish(self, process, path, seconds=30):
        """Sends the end datagram, waits until the capture's file holds it,
        then stops the capture (SIGINT: it writes its file out and ends).
        False when the datagram did not show within seconds."""
        seen = send_and_wait(path, ("127.0.0.1", self.port), seconds)
        process.send_signal(signal.SIGINT)
        process.wait(timeout=30)
        self.sock.close()
        return seen


def main():
    if len(sys.argv) not in (4, 5):
        print(__doc__)
        return 2
    seconds = float(sys.argv[4]) if len(sys.argv) == 5 else 30
    return 0 if send_and_wait(sys.argv[1], (sys.argv[2], int(sys.argv[3])), seconds) else 1


if __name__ == "__main__":
    sys.exit(main())
