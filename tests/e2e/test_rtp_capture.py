#!/usr/bin/env python3
"""The capture judge of the end-to-end tests (rtp_capture.py) on made-up
streams: what it must pass and the faults it must name."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rtp_capture  # noqa: E402
from rtp_capture import Packet  # noqa: E402


def audio(time, seq, ts, marker=False):
    return Packet(time, 1, 2, "s", seq, ts, marker, 8, 160, None, False, 0)


def event(time, seq, ts, code, duration, end=False):
    return Packet(time, 1, 2, "s", seq, ts, duration == 0, 101, 4, code, end, duration)


def whole_event(time, seq, ts, code, apart=0.02):
    """Six steps 20 ms (160 samples) of duration and `apart` seconds apart,
    the end packet three times."""
    return ([event(time + apart * i, seq + i, ts, code, 160 * i) for i in range(5)] +
            [event(time + apart * 5, seq + 5 + i, ts, code, 800, True) for i in range(3)])


def speech(seconds, seq=0, ts=0, time=0.0):
    return [audio(time + 0.02 * i, seq + i, ts + 160 * i) for i in range(int(seconds * 50))]


def digits(codes, seq, ts, time):
    packets = []
    for n, code in enumerate(codes):
        packets += whole_event(time + 0.12 * n, seq + 8 * n, ts + 960 * n, code)
    return packets


GOOD = speech(1) + digits([1, 2, 3, 11], 50, 8000, 1.0)


def interleaved():
    """The events of one string all at once: each step's packets of every
    event together."""
    packets = []
    for step in range(6):
        for n, code in enumerate([1, 2, 3, 11]):
            repeats = 3 if step == 5 else 1
            packets += [event(1 + 0.02 * step, 0, 8000 + 960 * n, code, 160 * step, step == 5)] * repeats
    return [p._replace(seq=(50 + i) & 0xFFFF) for i, p in enumerate(packets)]


class StreamFaults(unittest.TestCase):
    def test_cases(self):
        later = GOOD[:60] + [GOOD[70]] + GOOD[60:70] + GOOD[71:]
        cases = [
            ("speech then 1 2 3 #", GOOD, [1, 2, 3, 11], []),
            ("sequence numbers wrap", [p._replace(seq=(p.seq + 65500) & 0xFFFF) for p in GOOD], [1, 2, 3, 11], []),
            ("a new talkspurt later on", speech(1) + [audio(1.5, 50, 16000, True)], [], []),
            ("the events all at once", speech(1) + interleaved(), [1, 2, 3, 11], ["after a later event began"]),
            ("a packet lost", GOOD[:20] + GOOD[21:], [1, 2, 3, 11], ["sequence number 21 after 19"]),
            ("packets out of order", later, [1, 2, 3, 11], ["sequence number"]),
            ("audio overlapping", GOOD[:10] + [GOOD[10]._replace(ts=1500)] + GOOD[11:], [1, 2, 3, 11],
             ["audio at timestamp 1500 where the packet before ended at 1600"]),
            ("a digit missing", speech(1) + digits([1, 2, 11], 50, 8000, 1.0), [1, 2, 3, 11], ["events [1, 2, 11]"]),
            ("an event without its end", GOOD[:-3], [1, 2, 3, 11], ["0 end packets"]),
            ("events overlapping", speech(1) + whole_event(1.0, 50, 8000, 1) + whole_event(1.06, 58, 8400, 2),
             [1, 2], ["begins before event 1 at 8000 ended"]),
            ("audio in a rush", [p._replace(time=0.0) for p in speech(1)], [], ["audio sent in 0.00 s"]),
            ("an event stretched by a loaded machine", speech(1) + whole_event(1.0, 50, 8000, 5, apart=0.05), [5],
             []),
            ("an event's first packet late", speech(1) + [p._replace(time=max(p.time, 1.02)) for p in
                                                          whole_event(1.0, 50, 8000, 5)], [5], []),
            ("an event's duration ahead of its packets", speech(1) + whole_event(1.0, 50, 8000, 5, apart=0.01), [5],
             ["event 5 at 8000: its duration grew 100 ms while its packets took 50 ms"]),
        ]
        for name, packets, codes, faults in cases:
            with self.subTest(name):
                found = rtp_capture.stream_faults(packets, codes)
                if not faults:
                    self.assertEqual(found, [])
                for fault in faults:
                    self.assertTrue(any(fault in f for f in found), "%s not in %s" % (fault, found))


if __name__ == "__main__":
    unittest.main()
