"""Waiting for what a check needs, with an upper bound.

wait_until is for what shows nowhere but in a file another process writes
(or a port it takes): the one place the end-to-end tests poll. A child's
exit is waited on with Popen.wait(timeout), a line of its output read from
its pipe."""

import time


def wait_until(predicate, seconds, interval=0.05):
    """Calls predicate until it returns a true value, which is returned; the
    last (false) value once seconds have passed."""
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def udp_queue_empty(port):
    """True once no datagram waits in the receive queue of the UDP socket
    bound to 127.0.0.1:port: its program has taken every one sent to it."""
    local = "0100007F:%04X" % port
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == local and int(fields[4].split(":")[1], 16) != 0:
                return False
    return True
