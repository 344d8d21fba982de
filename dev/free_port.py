#!/usr/bin/env python3
"""Free ports of 127.0.0.1 for a program started afterwards (an engine, sipp,
baresip), checked by binding them.

They lie below the ports the system hands out for port 0: between the check
here and the program's own bind, which can come seconds later, a port from
that range could be handed to any other program's port 0 (a listener, an
unbound sender). SIP ports and RTP blocks come from separate ranges, so a SIP
port never falls into another run's RTP block either.

    free_port.py sip [--tls-next]   a port free for UDP and TCP (with
                                    --tls-next the next one is free for TCP)
    free_port.py rtp COUNT          the first of COUNT free UDP ports (even)
"""
import random
import socket
import sys

SIP_PORTS = (16000, 20000)
RTP_LOW = 20000


def ephemeral_low():
    """The first port the system hands out for port 0."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _free(port, kind, host="127.0.0.1"):
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind((host, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def sip_port(tls_next=False):
    """A port free for UDP and TCP; with tls_next the next port is free for
    TCP too (baresip listens there for TLS even when it speaks UDP only).
    None when none was found."""
    high = min(SIP_PORTS[1], ephemeral_low()) - 1
    for _ in range(200):
        port = random.randrange(SIP_PORTS[0], max(SIP_PORTS[0] + 1, high))
        if _free(port, socket.SOCK_STREAM) and _free(port, socket.SOCK_DGRAM) and \
                (not tls_next or _free(port + 1, socket.SOCK_STREAM)):
            return port
    return None


def rtp_block(count):
    """An even port starting count free UDP ports (on every address, as the
    engines bind them). None when none was found."""
    for _ in range(200):
        base = random.randrange(RTP_LOW, max(RTP_LOW + 2, ephemeral_low() - count), 2)
        if all(_free(port, socket.SOCK_DGRAM, "0.0.0.0") for port in range(base, base + count)):
            return base
    return None


def main(args):
    if args[:1] in (["-h"], ["--help"]):
        print(__doc__)
        return 0
    if args[:1] == ["sip"] and args[1:] in ([], ["--tls-next"]):
        port = sip_port(tls_next=args[1:] == ["--tls-next"])
    elif args[:1] == ["rtp"] and len(args) == 2 and args[1].isdigit():
        port = rtp_block(int(args[1]))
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
