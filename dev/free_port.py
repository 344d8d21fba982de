#!/usr/bin/env python3
"""Free ports of 127.0.0.1 for a program started afterwards (an engine, sipp,
baresip), checked by binding them.

They lie below the ports the system hands out for port 0: between the check
here and the program's own bind, which can come seconds later, a port from
that range could be handed to any other program's port 0 (a listener, an
unbound sender). SIP ports and RTP blocks come from separate ranges, so a SIP
port never falls into another run's RTP block either (but for a block too
large for its range, below).

    free_port.py sip [--tls-next]   a port free for UDP and TCP (with
                                    --tls-next the next one is free for TCP)
    free_port.py rtp COUNT          the first of COUNT free UDP ports (even)

A block too large for the RTP range (from 20000 up to the first port the
system hands out) is the lowest free one from 1024 up: below those ports when
it fits there, else reaching into them (said on standard error; none of its
ports is in use when it is chosen). One larger than 1024-65535 is refused
(exit 3). --avoid BASE:COUNT (after either
form) keeps the port or block out of COUNT ports from BASE (a block given
to another program, whose ports are free until its calls bind them).

An engine binds a call's RTP ports only when the call comes, and a program
its SIP port only once it has started, so a port stays free long after it
was given. Every port and block given is written down (in vesk-ports-given
in the temporary folder, under a lock, for LEASE_SECONDS), and none is given
that overlaps one written down there: two tests run at once never share a
port. When every free one overlaps one, the oldest write-downs are not
waited for: the port or block is chosen as if none were there.
"""
import contextlib
import fcntl
import os
import random
import socket
import sys
import tempfile
import time

SIP_PORTS = (16000, 20000)
RTP_LOW = 20000
FIRST_PORT = 1024
LAST_PORT = 65535
LEASE_SECONDS = 900


def ephemeral_range():
    """The ports the system hands out for port 0 (first, last)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = f.read().split()[:2]
            return int(low), int(high)
    except (OSError, ValueError, IndexError):
        return 32768, 60999


def ephemeral_low():
    """The first port the system hands out for port 0."""
    return ephemeral_range()[0]


def _overlapped(port, count, avoid):
    """The end of the last block of avoid (a list) that count ports from
    port overlap, or None."""
    ends = [base + size for base, size in avoid if not (port + count <= base or port >= base + size)]
    return max(ends) if ends else None


def leases_path():
    return os.path.join(tempfile.gettempdir(), "vesk-ports-given")


@contextlib.contextmanager
def _leases():
    """The ports and blocks given in the last LEASE_SECONDS, as a list of
    (base, count), held under the file's lock; what the caller appends is written
    down with the time of now."""
    now = time.time()
    with open(leases_path(), "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        kept = []
        for line in f:
            parts = line.split()
            try:
                given, base, count = float(parts[0]), int(parts[1]), int(parts[2])
            except (ValueError, IndexError):
                continue
            if -60 < now - given < LEASE_SECONDS:  # written rounded, or by a clock set back
                kept.append((given, base, count))
        blocks = [(base, count) for _, base, count in kept]
        known = len(blocks)
        yield blocks
        kept += [(now, base, count) for base, count in blocks[known:]]
        f.seek(0)
        f.truncate()
        f.write("".join("%.3f %d %d\n" % entry for entry in kept))


def _free(port, kind, host="127.0.0.1"):
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind((host, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def sip_port(tls_next=False, avoid=None):
    """A port free for UDP and TCP; with tls_next the next port is free for
    TCP too (baresip listens there for TLS even when it speaks UDP only).
    Outside avoid; when avoid covers the SIP range, from anywhere below the
    system's ports. Outside every port given in the last LEASE_SECONDS when
    it can (a program binds its port only once it has started), and written
    down as given. None when none was found."""
    high = min(SIP_PORTS[1], ephemeral_low()) - 1
    low = SIP_PORTS[0]
    if avoid is not None and avoid[0] <= low and avoid[0] + avoid[1] >= high:
        low, high = FIRST_PORT, ephemeral_low() - 2
    count = 2 if tls_next else 1
    avoid = [] if avoid is None else [avoid]
    with _leases() as given:
        port = _free_sip_port(low, high, count, avoid + given)
        if port is None and given:
            port = _free_sip_port(low, high, count, avoid)
        if port is not None:
            given.append((port, count))
    return port


def _free_sip_port(low, high, count, avoid):
    """A port from low to high free for UDP and TCP (and, count 2, the next
    one for TCP) outside avoid (a list of blocks), or None."""
    for _ in range(400):
        port = random.randrange(low, max(low + 1, high))
        if _overlapped(port, count, avoid) is not None:
            continue
        if _free(port, socket.SOCK_STREAM) and _free(port, socket.SOCK_DGRAM) and \
                (count == 1 or _free(port + 1, socket.SOCK_STREAM)):
            return port
    return None


def rtp_room(count):
    """Where a block of count ports may start: (low, high) with high the
    last even start, or None when it fits nowhere."""
    top = ephemeral_low()
    if RTP_LOW + count <= top:
        return RTP_LOW, top - count
    if FIRST_PORT + count > LAST_PORT + 1:
        return None
    return FIRST_PORT, LAST_PORT + 1 - count


def _lowest_block(count, low, high, avoid):
    """The lowest even start from low to high of count free UDP ports
    outside avoid (a list of blocks), or None."""
    base = low + low % 2
    while base <= high:
        end = _overlapped(base, count, avoid)
        if end is not None:
            base = end
        else:
            taken = next((port for port in range(base, base + count)
                          if not _free(port, socket.SOCK_DGRAM, "0.0.0.0")), None)
            if taken is None:
                return base
            base = taken + 1
        base += base % 2
    return None


def rtp_block(count, avoid=None):
    """An even port starting count free UDP ports (on every address, as the
    engines bind them), outside avoid and, when it can, outside every block
    given in the last LEASE_SECONDS; written down as given. None when none
    was found."""
    room = rtp_room(count)
    if room is None:
        return None
    avoid = [] if avoid is None else [avoid]
    with _leases() as given:
        base = _free_block(count, room, avoid + given)
        if base is None and given:
            base = _free_block(count, room, avoid)
        if base is not None:
            given.append((base, count))
    return base


def _free_block(count, room, avoid):
    """An even port in room starting count free UDP ports outside avoid (a
    list of blocks), or None. Below the RTP range, the lowest one: a large
    block then overlaps the SIP and RTP ranges of other runs, and the ports
    the system hands out, the least. In it, the first one from a random
    start, going round once."""
    if room[0] < RTP_LOW:
        return _lowest_block(count, room[0], room[1], avoid)
    start = random.randrange(room[0], room[1] + 1, 2)
    found = _lowest_block(count, start, room[1], avoid)
    return found if found is not None else _lowest_block(count, room[0], start - 1, avoid)


def sipp_media_port(avoid=None):
    """The port to give sipp as -mp: the first of four free UDP ports. sipp
    binds its audio RTP port and the video RTP port two above it (and fails
    when either is taken), and the RTCP ports beside them are kept clear
    too. None when none was found."""
    return rtp_block(4, avoid)


def _avoid(args):
    """The --avoid BASE:COUNT at the end of args: (rest, (base, count)),
    (args, None) without it, or None when it is malformed."""
    if "--avoid" not in args:
        return args, None
    at = args.index("--avoid")
    if at != len(args) - 2:
        return None
    base, _, count = args[at + 1].partition(":")
    if not (base.isdigit() and count.isdigit()):
        return None
    return args[:at], (int(base), int(count))


def main(args):
    if args[:1] in (["-h"], ["--help"]):
        print(__doc__)
        return 0
    parsed = _avoid(args)
    if parsed is None:
        print(__doc__, file=sys.stderr)
        return 2
    args, avoid = parsed
    if args[:1] == ["sip"] and args[1:] in ([], ["--tls-next"]):
        port = sip_port(tls_next=args[1:] == ["--tls-next"], avoid=avoid)
    elif args[:1] == ["rtp"] and len(args) == 2 and args[1].isdigit():
        count = int(args[1])
        if rtp_room(count) is None:
            print("free_port.py: %d RTP ports do not fit between %d and %d" % (count, FIRST_PORT, LAST_PORT),
                  file=sys.stderr)
            return 3
        port = rtp_block(count, avoid)
        low, high = ephemeral_range()
        if port is not None and port + count > low:
            print("free_port.py: %d of the %d RTP ports from %d lie among the ports the system hands out "
                  "(%d-%d, /proc/sys/net/ipv4/ip_local_port_range); none of them is in use now" %
                  (min(port + count, high + 1) - max(port, low), count, port, low, high), file=sys.stderr)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    if port is None:
        print("free_port.py: no free port", file=sys.stderr)
        return 1
    print(port)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
