#!/usr/bin/env python3
"""Every sipp that a test or bench starts with -mp gets a block of four free
ports for it. sipp binds its audio RTP port and the video RTP port two above
it, and fails at start when either is taken ("Unable to bind video RTP
socket"): a block of two leaves the second to any other test running beside
it. Read from the sources of the tests and benches that start sipp:

- Python: every value given as a media port (an assignment to a name with
  "media" in it) comes from free_port.sipp_media_port(), a block of 4
  (rtp_block(4), free_udp_range(4)), another media name, or None;
- shell: every "-mp" value is a block of 4 or more (rtp_ports 4, free_port.py
  rtp 4).

    sipp_media_ports.py [ROOT]
"""
import os
import re
import sys

ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FOLDERS = ["tests", "platform", "links", "servers", "outside", "dev"]
# Where a block of four (or more) comes from.
BLOCK = re.compile(r"sipp_media_port\(|rtp_block\(\s*([4-9]|\d\d+)|free_udp_range\(\s*([4-9]|\d\d+)")
MEDIA_NAME = re.compile(r"^\s*(\w*media\w*)\s*=\s*(.+)$|(\w*media\w*)=([^,)]+)")
SHELL_MP = re.compile(r"-mp\s+\"?\$\(([^)]*)\)")


def sources():
    for folder in FOLDERS:
        for top, dirs, files in os.walk(os.path.join(ROOT, folder)):
            dirs[:] = [d for d in dirs if d not in ("build", "fuzz_corpus", "__pycache__")]
            for name in files:
                if name.endswith((".py", ".sh")):
                    yield os.path.join(top, name)


def python_problems(path, text):
    problems = []
    for number, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith("#"):
            continue
        for match in MEDIA_NAME.finditer(line):
            value = (match.group(2) or match.group(4) or "").strip()
            name_only = re.fullmatch(r"[\w.]*media\w*|None|media\s+or\s+.+", value)
            if value.startswith(("\"", "'")) or "Media=" in line:
                continue  # configuration text, not a port
            if name_only and (not value.startswith("media or") or BLOCK.search(value)):
                continue
            if not BLOCK.search(value):
                problems.append("%s:%d: a media port for sipp from '%s', not a block of four" % (path, number, value))
    return problems


def shell_problems(path, text):
    problems = []
    for number, line in enumerate(text.splitlines(), 1):
        for match in SHELL_MP.finditer(line):
            counts = [int(word) for word in re.findall(r"(?:rtp_ports|rtp)\s+\"?(\d+)", match.group(1))]
            if not counts or counts[0] < 4:
                problems.append("%s:%d: sipp -mp from '%s', not a block of four" % (path, number, match.group(1)))
    return problems


def main():
    problems = []
    checked = 0
    for path in sources():
        with open(path, errors="replace") as f:
            text = f.read()
        if "sipp" not in text or "-mp" not in text:
            continue
        checked += 1
        problems += python_problems(path, text) if path.endswith(".py") else shell_problems(path, text)
    for problem in problems:
        print("FAIL: " + os.path.relpath(problem, ROOT) if problem.startswith(ROOT) else "FAIL: " + problem)
    if checked == 0:
        print("FAIL: no source starts sipp with -mp (is %s the source tree?)" % ROOT)
        return 1
    if problems:
        return 1
    print("sipp_media_ports: %d sources start sipp with -mp, each on a block of four ports" % checked)
    return 0


if __name__ == "__main__":
    sys.exit(main())
