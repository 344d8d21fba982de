#!/usr/bin/env python3
"""dev/free_port.py's SIP ports and RTP blocks: ports and blocks given one
after another never overlap while their ports are still free (two tests run at
once must not share a port), old write-downs are dropped, and a port or block
is still given when every free one overlaps a write-down."""
import os
import sys
import tempfile
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dev"))
import free_port  # noqa: E402


class Given(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.saved = tempfile.tempdir
        tempfile.tempdir = self.folder.name
        self.low, self.high = free_port.rtp_room(40)
        # Every port free, whatever other tests hold meanwhile: what is
        # looked at here is what was given.
        patch = mock.patch.object(free_port, "_free", lambda *args: True)
        patch.start()
        self.addCleanup(patch.stop)

    def tearDown(self):
        tempfile.tempdir = self.saved
        self.folder.cleanup()

    def write_down(self, *entries):
        with open(free_port.leases_path(), "w") as f:
            f.write("".join("%.3f %d %d\n" % entry for entry in entries))

    def written(self):
        with open(free_port.leases_path()) as f:
            return [tuple(int(v) for v in line.split()[1:]) for line in f]

    def test_blocks_given_in_a_row_never_overlap(self):
        blocks = [free_port.rtp_block(40) for _ in range(60)]
        self.assertNotIn(None, blocks)
        for i, a in enumerate(blocks):
            for b in blocks[i + 1:]:
                self.assertTrue(a + 40 <= b or b + 40 <= a, "%d and %d overlap" % (a, b))
        self.assertEqual(self.written(), [(b, 40) for b in blocks])

    def test_a_block_keeps_clear_of_what_was_given_and_old_write_downs_go(self):
        now = time.time()
        # All the room but its last 40 ports is given; an old write-down
        # covering the last ones is forgotten.
        self.write_down((now - free_port.LEASE_SECONDS - 5, self.high, 40),
                        (now, self.low, self.high - self.low))
        self.assertEqual(free_port.rtp_block(40), self.high)
        self.assertEqual(self.written(), [(self.low, self.high - self.low), (self.high, 40)])

    def test_a_block_is_given_when_every_free_one_overlaps_a_write_down(self):
        self.write_down((time.time(), free_port.FIRST_PORT, free_port.LAST_PORT + 1 - free_port.FIRST_PORT))
        base = free_port.rtp_block(40)
        self.assertIsNotNone(base)
        self.assertEqual(self.written()[-1], (base, 40))

    def test_unreadable_lines_are_dropped(self):
        with open(free_port.leases_path(), "w") as f:
            f.write("nonsense\n12 x 3\n\n")
        base = free_port.rtp_block(40)
        self.assertEqual(self.written(), [(base, 40)])

    def test_sip_ports_given_in_a_row_are_apart_from_each_other_and_the_blocks(self):
        block = free_port.rtp_block(40)
        ports = [free_port.sip_port(tls_next=n % 2 == 0) for n in range(200)]
        self.assertNotIn(None, ports)
        taken = set(range(block, block + 40))
        for n, port in enumerate(ports):
            mine = {port, port + 1} if n % 2 == 0 else {port}
            self.assertFalse(mine & taken, "port %d given twice" % port)
            taken |= mine
        self.assertEqual(self.written(), [(block, 40)] + [(p, 2 if n % 2 == 0 else 1) for n, p in enumerate(ports)])

    def test_a_sip_port_is_given_when_every_one_is_written_down(self):
        low, high = free_port.SIP_PORTS[0], free_port.ephemeral_low()
        self.write_down((time.time(), low, high - low))
        port = free_port.sip_port()
        self.assertIsNotNone(port)
        self.assertEqual(self.written()[-1], (port, 1))


if __name__ == "__main__":
    unittest.main()
