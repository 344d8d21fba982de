"""Waiting for what a check needs, with an upper bound.

wait_for sleeps until something the check looks at changes: a file another
process writes (inotify) or the end of a process (pidfd), and looks again
then. A child's exit alone is waited on with Popen.wait(timeout), a line of
its output read from its pipe. poll_until is for what no event announces (a
port another process takes, a socket's receive queue): the one place the
end-to-end tests poll."""

import ctypes
import os
import select
import time

_IN_MODIFY = 0x2
_IN_ATTRIB = 0x4
_IN_CLOSE_WRITE = 0x8
_IN_MOVED_TO = 0x80
_IN_CREATE = 0x100
_IN_MASK_ADD = 0x20000000
_APPEARS = _IN_CREATE | _IN_MOVED_TO | _IN_ATTRIB
_WRITTEN = _IN_MODIFY | _IN_CLOSE_WRITE

_libc = ctypes.CDLL(None, use_errno=True)


class _Changes:
    """An inotify instance watching files (each by itself and by its folder,
    for when it appears) and folders (with every folder under them)."""

    def __init__(self, paths):
        self.paths = [os.fspath(p) for p in paths]
        self.fd = _libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")

    def _add(self, path, mask):
        # A path that is not there (yet) is watched through its folder.
        _libc.inotify_add_watch(self.fd, os.fsencode(path), mask | _IN_MASK_ADD)

    def _add_tree(self, folder):
        # Watched before it is listed: a folder made under it meanwhile is
        # either listed or announced.
        self._add(folder, _APPEARS | _WRITTEN)
        try:
            entries = list(os.scandir(folder))
        except OSError:
            return
        for entry in entries:
            if entry.is_dir(follow_symlinks=False):
                self._add_tree(entry.path)

    @staticmethod
    def _deepest(folder):
        while not os.path.isdir(folder):
            folder = os.path.dirname(folder)
        return folder

    def arm(self):
        """Watches what is there now; called again after every wake-up, so a
        file or a folder that appeared meanwhile is watched too."""
        for path in self.paths:
            if os.path.isdir(path):
                self._add_tree(path)
                continue
            # The deepest folder of the path that is there, watched; a folder
            # below it made before the watch took hold announces nothing, so
            # look again until none was.
            wanted = os.path.dirname(os.path.abspath(path))
            folder = self._deepest(wanted)
            while True:
                self._add(folder, _APPEARS)
                deeper = self._deepest(wanted)
                if deeper == folder:
                    break
                folder = deeper
            if os.path.exists(path):
                self._add(path, _WRITTEN)

    def drain(self):
        try:
            while os.read(self.fd, 65536):
                pass
        except BlockingIOError:
            pass

    def close(self):
        os.close(self.fd)


def _pidfd(process):
    """A pidfd for a Popen or a pid; None once the process is gone."""
    pid = process if isinstance(process, int) else process.pid
    try:
        return os.pidfd_open(pid)
    except ProcessLookupError:
        return None


def wait_for(predicate, seconds, files=(), processes=()):
    """Calls predicate now and again each time something it looks at
    changes: one of files (a file, or a folder and everything under it) is
    created, written or moved into place, or one of processes (Popen objects
    or pids) ends. Returns predicate's first true value, else its last
    (false) value once seconds have passed. Between two looks it sleeps
    until one of those events or the deadline, whichever comes first."""
    deadline = time.monotonic() + seconds
    changes = _Changes(files) if files else None
    ends = [fd for fd in (_pidfd(p) for p in processes)]
    ended = None in ends
    ends = [fd for fd in ends if fd is not None]
    try:
        while True:
            if changes:
                changes.arm()  # before the look: a change after it wakes us
            value = predicate()
            left = deadline - time.monotonic()
            if value or left <= 0 or ended:
                return value
            watched = ends + ([changes.fd] if changes else [])
            ready, _, _ = select.select(watched, [], [], left)
            for fd in ready:
                if fd in ends:
                    # A process's end is seen once; the look after it is the last.
                    ended = True
                else:
                    changes.drain()
    finally:
        for fd in ends:
            os.close(fd)
        if changes:
            changes.close()


def ended(process, seconds):
    """True once the process (a Popen or a pid, a child of ours or not) has
    ended, at once when it is gone already; false when it still runs after
    seconds. An ended process is no longer running even while its parent has
    not yet taken its end."""
    fd = _pidfd(process)
    if fd is None:
        return True
    try:
        return bool(select.select([fd], [], [], seconds)[0])
    finally:
        os.close(fd)


def poll_until(predicate, seconds, interval=0.05):
    """Calls predicate until it returns a true value, which is returned; the
    last (false) value once seconds have passed. Only for what no event
    announces: use wait_for where a file or a process's end shows it."""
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
