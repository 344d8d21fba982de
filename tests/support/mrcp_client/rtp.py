"""RTP (RFC 3550) for 8 kHz mu-law audio, with RFC 4733 telephone events.

The sender paces 20 ms packets of 160 bytes on an absolute schedule; the
receiver writes the audio it gets to a file and keeps the figures a test
asserts on (packets, losses by sequence number, the largest gap between
arrivals).
"""

import random
import socket
import struct
import threading
import time

PCMU = 0
FRAME_BYTES = 160          # 20 ms of 8 kHz mu-law
FRAME_SECONDS = 0.020
SILENCE = b"\xff"          # mu-law zero
DTMF_EVENTS = {c: i for i, c in enumerate("0123456789*#ABCD")}


def pack(payload_type, sequence, timestamp, ssrc, payload, marker=False):
    first = 0x80  # version 2, no padding, no extension, no CSRC
    second = (0x80 if marker else 0) | (payload_type & 0x7F)
    return struct.pack("!BBHII", first, second, sequence & 0xFFFF, timestamp & 0xFFFFFFFF, ssrc) + payload


def unpack(datagram):
    """(payload type, marker, sequence, timestamp, ssrc, payload), or None
    for what is not an RTP version 2 packet."""
    if len(datagram) < 12 or datagram[0] >> 6 != 2:
        return None
    first, second, sequence, timestamp, ssrc = struct.unpack("!BBHII", datagram[:12])
    offset = 12 + 4 * (first & 0x0F)
    if first & 0x10:  # header extension
        if len(datagram) < offset + 4:
            return None
        offset += 4 + 4 * struct.unpack("!H", datagram[offset + 2:offset + 4])[0]
    end = len(datagram)
    if first & 0x20 and end > offset:  # padding
        end -= datagram[-1]
    if end < offset:
        return None
    return second & 0x7F, bool(second & 0x80), sequence, timestamp, ssrc, datagram[offset:end]


def dtmf_payload(digit, end, duration, volume=10):
    """RFC 4733 section 2.3: event, E bit and volume, duration in samples."""
    event = DTMF_EVENTS[digit.upper()]
    return struct.pack("!BBH", event, (0x80 if end else 0) | (volume & 0x3F), duration & 0xFFFF)


def parse_dtmf(payload):
    """(digit, end, duration) of a telephone-event payload."""
    event, flags, duration = struct.unpack("!BBH", payload[:4])
    digits = "0123456789*#ABCD"
    return (digits[event] if event < len(digits) else "?"), bool(flags & 0x80), duration


class Media:
    """What a sender plays, in order: ("audio", bytes) of mu-law,
    ("silence", milliseconds) and ("digit", character, milliseconds)."""

    def __init__(self):
        self.items = []

    def audio(self, data):
        self.items.append(("audio", bytes(data)))
        return self

    def audio_file(self, path):
        with open(path, "rb") as source:
            return self.audio(source.read())

    def silence(self, milliseconds):
        self.items.append(("silence", int(milliseconds)))
        return self

    def digit(self, character, milliseconds=100):
        if character.upper() not in DTMF_EVENTS:
            raise ValueError("not a DTMF digit: %r" % character)
        self.items.append(("digit", character, int(milliseconds)))
        return self


class Sender:
    """Sends Media as RTP from a socket to one address, one packet per
    20 ms, on a schedule that does not drift."""

    def __init__(self, sock, address, dtmf_type=101):
        self.sock = sock
        self.address = address
        self.dtmf_type = dtmf_type
        self.ssrc = random.getrandbits(32)
        self.sequence = random.getrandbits(16)
        self.timestamp = random.getrandbits(32)
        self.packets = 0
        self.stopped = threading.Event()
        self._next = None
        self._first_audio = True
        self.audio_end = None  # when the last packet of an audio item went
        self.frame_times = []  # when each packet of the last audio item went
        self._thread = None

    def _send(self, payload_type, payload, marker=False):
        if self._next is None:
            self._next = time.monotonic()
        delay = self._next - time.monotonic()
        if delay > 0:
            time.sleep(delay)  # pacing, not waiting: one packet each 20 ms, as a real sender
        self.sock.sendto(pack(payload_type, self.sequence, self.timestamp, self.ssrc, payload, marker), self.address)
        self.sequence += 1
        self.packets += 1
        self._next += FRAME_SECONDS

    def _frames(self, data):
        for offset in range(0, len(data), FRAME_BYTES):
            frame = data[offset:offset + FRAME_BYTES]
            if self.stopped.is_set():
                return
            frame += SILENCE * (FRAME_BYTES - len(frame))
            self._send(PCMU, frame, marker=self._first_audio)
            self.frame_times.append(time.monotonic())
            self._first_audio = False
            self.timestamp += FRAME_BYTES

    def _digit(self, character, milliseconds):
        # One event: a first packet with the marker bit, updates every
        # 20 ms with the growing duration on the same timestamp, and the
        # end packet sent three times (RFC 4733 section 2.5.1.4).
        steps = max(1, milliseconds // 20)
        for step in range(1, steps + 1):
            if self.stopped.is_set():
                return
            self._send(self.dtmf_type, dtmf_payload(character, False, step * FRAME_BYTES), marker=step == 1)
        for _ in range(3):
            self._send(self.dtmf_type, dtmf_payload(character, True, steps * FRAME_BYTES))
            self._next -= FRAME_SECONDS  # the end copies go out together
        self._next += FRAME_SECONDS
        self.timestamp += steps * FRAME_BYTES
        self._first_audio = True

    def play(self, media):
        for item in media.items:
            if self.stopped.is_set():
                return
            if item[0] == "audio":
                self.frame_times = []
                self._frames(item[1])
                self.audio_end = time.monotonic()
            elif item[0] == "silence":
                self._frames(SILENCE * (item[1] * 8))
            else:
                self._digit(item[1], item[2])

    def play_in_thread(self, media):
        self._thread = threading.Thread(target=self.play, args=(media,), daemon=True)
        self._thread.start()
        return self._thread

    def stop(self):
        """Ends the playing (the rest of the media is dropped) and waits for
        the thread, so the socket may be closed after it."""
        self.stopped.set()
        if self._thread is not None:
            self._thread.join()


class Receiver:
    """Receives RTP on a socket in a thread: the PCMU payloads go to a file
    (when one is named) in arrival order; telephone events become digits."""

    def __init__(self, sock, path=None, dtmf_types=(96, 101)):
        self.sock = sock
        self.path = path
        self.dtmf_types = dtmf_types
        self.audio = bytearray()
        self.digits = ""
        self.packets = 0
        self.lost = 0
        self.max_gap = 0.0
        self.first_time = None
        self.last_time = None
        self.payload_types = set()
        self.sources = set()
        self._expected = None
        self._last_event_timestamp = None
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        self.sock.settimeout(0.05)
        while not self._stop.is_set():
            try:
                datagram, source = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            now = time.monotonic()
            packet = unpack(datagram)
            if packet is None:
                continue
            with self._lock:
                self._take(now, source, packet)
                self._arrived.notify_all()

    def _take(self, now, source, packet):
        payload_type, _, sequence, timestamp, _, payload = packet
        self.packets += 1
        self.sources.add(source)
        self.payload_types.add(payload_type)
        if self.last_time is not None:
            self.max_gap = max(self.max_gap, now - self.last_time)
        else:
            self.first_time = now
        self.last_time = now
        if self._expected is not None:
            skipped = (sequence - self._expected) & 0xFFFF
            if skipped < 1000:  # a large step is a reordered or repeated packet
                self.lost += skipped
        self._expected = (sequence + 1) & 0xFFFF
        if payload_type == PCMU:
            self.audio += payload
        elif payload_type in self.dtmf_types and len(payload) >= 4:
            digit, end, _ = parse_dtmf(payload)
            if end and timestamp != self._last_event_timestamp:
                self._last_event_timestamp = timestamp
                self.digits += digit

    def wait_packets(self, count, timeout):
        """True when at least count packets arrived within timeout seconds."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while self.packets < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._arrived.wait(left)
            return True

    def wait_quiet(self, quiet, timeout):
        """Waits until no packet came for quiet seconds (or timeout); each
        packet that comes starts the quiet afresh."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                now = time.monotonic()
                if self.last_time is not None and now - self.last_time >= quiet:
                    return True
                if now >= deadline:
                    return False
                until = deadline if self.last_time is None else min(deadline, self.last_time + quiet)
                self._arrived.wait(until - now)

    def stop(self):
        self._stop.set()
        self._thread.join()
        if self.path:
            with open(self.path, "wb") as target:
                target.write(bytes(self.audio))

    def summary(self):
        with self._lock:
            return {"packets": self.packets, "bytes": len(self.audio), "lost": self.lost,
                    "max_gap_ms": round(self.max_gap * 1000.0, 1), "digits": self.digits,
                    "payload_types": sorted(self.payload_types)}


def udp_socket(host="127.0.0.1"):
    """A UDP socket bound to a free port of host."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((host, 0))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    return sock


def last_voiced_frame(audio, threshold=500.0):
    """The index of the last 20 ms frame of u-law audio whose RMS level is
    above the threshold (the end of the speech in it), or -1."""
    last = -1
    for index in range(0, len(audio) // FRAME_BYTES):
        frame = audio[index * FRAME_BYTES:(index + 1) * FRAME_BYTES]
        power = sum(ulaw_to_linear(byte) ** 2 for byte in frame) / FRAME_BYTES
        if power > threshold * threshold:
            last = index
    return last


def read_ulaw(path):
    with open(path, "rb") as source:
        return source.read()


def ulaw_to_linear(byte):
    """G.711 mu-law to a 16-bit sample."""
    byte = ~byte & 0xFF
    sign = byte & 0x80
    exponent = (byte >> 4) & 0x07
    mantissa = byte & 0x0F
    sample = ((mantissa << 3) + 0x84) << exponent
    sample -= 0x84
    return -sample if sign else sample
