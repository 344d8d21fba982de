#!/usr/bin/env python3
"""The waits of the end-to-end tests: each wakes on its event (a write to a
file or a folder, a process's end), looks only then, and gives up at its
bound when the event never comes."""
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import waiting  # noqa: E402
from waiting import ended, wait_for  # noqa: E402

WAIT_SH = os.path.join(HERE, "..", "e2e", "lib", "wait.sh")


class Counted:
    """A predicate that counts its calls: a wait that polled would call it
    again and again while nothing changes."""

    def __init__(self, test):
        self.test = test
        self.calls = 0

    def __call__(self):
        self.calls += 1
        return self.test()


def child():
    """A child that runs until its input closes."""
    return subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE)


class WaitFor(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "sub", "out.txt")

    def tearDown(self):
        self.dir.cleanup()

    def text(self):
        try:
            with open(self.path) as f:
                return f.read()
        except OSError:
            return ""

    def write_when_waiting(self, lines, asked):
        """Writes lines once the predicate has been asked asked times (the
        wait is under way), one line each look."""
        def writer():
            os.makedirs(os.path.dirname(self.path), exist_ok=True)
            with open(self.path, "w") as f:
                for line in lines:
                    asked.wait()
                    asked.clear()
                    f.write(line + "\n")
                    f.flush()
        thread = threading.Thread(target=writer)
        thread.start()
        return thread

    def test_a_file_that_appears_and_grows_wakes_the_wait(self):
        asked = threading.Event()

        def seen():
            asked.set()
            return "ready" in self.text()
        looks = Counted(seen)
        # The file and its folder are not there when the wait starts.
        thread = self.write_when_waiting(["starting", "still starting", "ready"], asked)
        self.assertTrue(wait_for(looks, 60, files=[self.path]))
        thread.join()
        self.assertLessEqual(looks.calls, 10)

    def test_a_folder_is_watched_with_what_appears_under_it(self):
        asked = threading.Event()

        def seen():
            asked.set()
            return "ready" in self.text()
        thread = self.write_when_waiting(["ready"], asked)
        self.assertTrue(wait_for(seen, 60, files=[self.dir.name]))
        thread.join()

    def test_a_folder_made_while_its_parent_is_being_watched_is_followed(self):
        # The file's folder is made after the wait found it missing, before
        # the watch on its parent took hold: it announces nothing, and the
        # file then written in it must still wake the wait.
        real_add = waiting._Changes._add
        folder = os.path.dirname(self.path)

        def add(changes, path, mask):
            if not os.path.isdir(folder):
                os.makedirs(folder)
            real_add(changes, path, mask)
        waiting._Changes._add = add
        asked = threading.Event()

        def writer():
            asked.wait()
            with open(self.path, "w") as f:
                f.write("ready\n")
        thread = threading.Thread(target=writer, daemon=True)
        thread.start()
        try:
            def seen():
                asked.set()
                return "ready" in self.text()
            started = time.monotonic()
            self.assertTrue(wait_for(seen, 30, files=[self.path]))
            # Woken by the file, not found at the bound's last look.
            self.assertLess(time.monotonic() - started, 15)
        finally:
            waiting._Changes._add = real_add
        thread.join()

    def test_without_its_event_the_wait_looks_only_at_its_start_and_its_bound(self):
        looks = Counted(lambda: False)
        os.makedirs(os.path.dirname(self.path))
        # Once at its start, once at its bound: nothing between.
        self.assertFalse(wait_for(looks, 0.5, files=[self.path]))
        self.assertEqual(2, looks.calls)

    def test_a_process_that_ends_ends_the_wait(self):
        process = child()
        looks = Counted(lambda: process.poll() is not None)
        threading.Thread(target=process.stdin.close).start()
        self.assertTrue(wait_for(looks, 60, processes=[process]))
        self.assertLessEqual(looks.calls, 2)
        self.assertTrue(ended(process.pid, 0))

    def test_a_process_that_runs_on_is_not_ended(self):
        process = child()
        try:
            self.assertFalse(ended(process, 0.2))
            self.assertFalse(wait_for(lambda: process.poll() is not None, 0.2, processes=[process]))
        finally:
            process.stdin.close()
            process.wait()
        self.assertTrue(ended(process.pid, 0))


class WaitSh(unittest.TestCase):
    def bash(self, script, *args):
        return subprocess.run(["bash", "-c", "source \"$0\"; " + script, WAIT_SH] + list(args), timeout=60).returncode

    def test_file_until_follows_a_file_that_comes_later(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "log")
            # Written while the reader starts, before or after its tail is there.
            script = 'file_until "$1" "ready$" 30 & reader=$!; echo one >"$1"; echo "two ready" >>"$1"; wait $reader'
            self.assertEqual(0, self.bash(script, path))
            self.assertEqual(2, self.bash('file_until "$1" "never" 1', path))

    def test_wait_exit_sees_the_end_of_a_process(self):
        self.assertEqual(0, self.bash('exec 3< <(exec cat); pid=$!; exec 3<&-; kill "$pid"; wait_exit "$pid" 30'))
        self.assertNotEqual(0, self.bash('sleep 30 & pid=$!; wait_exit "$pid" 0.3; code=$?; kill "$pid"; exit $code'))


if __name__ == "__main__":
    unittest.main()
