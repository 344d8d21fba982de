#!/usr/bin/env python3
"""Runs vxirun on the pages in pages/ and compares each transcript with
pages/<case>.txt (PAGES stands for the pages folder, PORT for the HTTP port).

  run_pages.py VXIRUN            every case
  run_pages.py VXIRUN --update   rewrites the transcripts
  run_pages.py VXIRUN --pin      the end-to-end PIN case only: the server sees
                                 GET /submit?pin=1234, and a second run asks
                                 no more than the headers allow
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = os.path.join(HERE, "pages")

# name, page, arguments, standard input, exit code
CASES = [
    ("menu_dtmf", "menu.vxml", ["--digits", "2"], "", 0),
    ("menu_say", "menu.vxml", ["--say", "sales"], "", 0),
    ("menu_noinput_then_key", "menu.vxml", [], "\n1\n", 0),
    ("digits_counts", "digits.vxml", [], "\n12\n12345\n", 0),
    ("inline_grammar_and_options", "inline.vxml", [], "say juice\nsay Black  Tea\n", 0),
    ("option_by_key", "inline.vxml", ["--digits", "1"], "", 0),
    ("digits_give_up", "digits.vxml", [], "\n\n\n", 0),
    # silence for ever: the run ends after 10,000 selections (the transcript keeps the last lines)
    ("endless_silence", "loop.vxml", [], "\n" * 10050, 1),
    # the end of standard input: the caller hangs up, once, and the run ends
    ("end_of_input", "loop.vxml", [], "\n\n", 0),
    ("subdialog_yes", "subdialog.vxml", ["--digits", "1"], "", 0),
    ("subdialog_no", "subdialog.vxml", ["--digits", "2"], "", 0),
    ("transfer_busy", "transfer.vxml", ["--transfer", "busy"], "", 0),
    ("transfer_noanswer", "transfer.vxml", ["--transfer", "noanswer"], "", 0),
    ("transfer_far_end", "transfer.vxml", ["--transfer", "far_end_disconnect"], "", 0),
    ("transfer_connected_bridge", "transfer.vxml", ["--transfer", "connected"], "", 0),
    ("consult_connected", "consult.vxml", ["--transfer", "connected"], "", 0),
    ("application_root", "app1.vxml", [], "9\n42\n", 0),
    ("application_root_http", "http:app1.vxml", ["--digits", "42"], "", 0),
    ("record", "record.vxml", [], "", 0),
    ("object_nested", "object.vxml", [], "", 0),
    ("object_failure", "objectfail.vxml", [], "", 0),
    ("exit_namelist", "exit.vxml", [], "", 0),
    # the goto's fetch audio is asked for before the next page is fetched
    ("fetchaudio_on_goto", "fetchaudio.vxml", [], "", 0),
    ("flow_clear_goto_if_throw_disconnect", "flow.vxml", [], "", 0),
    ("hangup_mid_prompt", "hangup.vxml", ["--hangup-after", "1"], "", 0),
    ("request_stop", "stop.vxml", [], "stop\n", 3),
    ("malformed", "malformed.vxml", [], "", 53),
    # a script that never ends is stopped and becomes error.semantic
    ("script_loop", "script_loop.vxml", [], "", 0),
    # an expression of a prompt that throws leaves nothing behind
    ("value_throws", "value_throws.vxml", [], "", 0),
    # nested 200,000 deep, garbage at the end: refused at the 201st level
    ("deep_nesting", "gen:deep", [], "", 53),
    ("submit_get", "http:pin.vxml", ["--digits", "1234"], "", 0),
    ("submit_post", "http:post.vxml", [], "", 0),
    ("submit_form_items", "http:submitall.vxml", ["--digits", "43211"], "", 0),
    ("badfetch_404", "http:badlink.vxml", [], "", 0),
]


# Pages made by the runner (too large to keep).
GENERATED = {
    "deep": lambda: "<?xml version='1.0'?><vxml version='2.1' xmlns='http://www.w3.org/2001/vxml'><form><block>"
                    + "<a>" * 200000 + "<<",
}


class Server:
    def __init__(self, extra=()):
        self.log = tempfile.NamedTemporaryFile(delete=False).name
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "vxi_http_server.py"), "--root", PAGES, "--log", self.log, *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])

    def requests(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        os.unlink(self.log)


def run(vxirun, page, args, stdin, cwd):
    p = subprocess.run([vxirun, *args, page], input=stdin, capture_output=True, text=True, cwd=cwd, timeout=120)
    return p.returncode, p.stdout, p.stderr


def pages(vxirun, update):
    failures = 0
    server = Server()
    try:
        for name, page, args, stdin, code in CASES:
            with tempfile.TemporaryDirectory() as cwd:
                if page.startswith("http:"):
                    page = "http://127.0.0.1:%d/%s" % (server.port, page[5:])
                elif page.startswith("gen:"):
                    made = os.path.join(cwd, page[4:] + ".vxml")
                    with open(made, "w") as f:
                        f.write(GENERATED[page[4:]]())
                    page = made
                else:
                    page = os.path.join(PAGES, page)
                rc, out, err = run(vxirun, page, args, stdin, cwd)
                out = out.replace(cwd, "HERE")
            out = out.replace(PAGES, "PAGES").replace("127.0.0.1:%d" % server.port, "127.0.0.1:PORT")
            if name == "endless_silence":
                out = "".join(out.splitlines(True)[-8:])
            path = os.path.join(PAGES, name + ".txt")
            if update:
                with open(path, "w") as f:
                    f.write(out)
            want = open(path).read() if os.path.exists(path) else None
            if rc != code or out != want:
                failures += 1
                print("FAIL %s: exit %d (want %d)\n--- got\n%s--- want\n%s--- stderr\n%s" % (name, rc, code, out, want, err))
            else:
                print("ok   %s" % name)
        reqs = server.requests()
        for line in ["GET /submit?pin=1234", "GET /submit?pin=4321&ok=true"]:
            if line not in reqs:
                failures += 1
                print("FAIL the server did not see %s: %s" % (line, reqs))
        if not any(r.startswith("POST /submit") for r in reqs):
            failures += 1
            print("FAIL no POST /submit: %s" % reqs)
    finally:
        server.close()
    return failures


def pin(vxirun):
    """Two runs against the PIN page: ETag only (the second asks again, the
    origin answers 304), then max-age (the second asks nothing)."""
    failures = 0
    for cc, second in [("", ["GET /pin.vxml conditional"]), ("max-age=3600", [])]:
        server = Server(["--file-cache-control", cc] if cc else [])
        try:
            with tempfile.TemporaryDirectory() as cwd:  # one cache folder for both runs
                url = "http://127.0.0.1:%d/pin.vxml" % server.port
                for _ in range(2):
                    rc, out, err = run(vxirun, url, ["--digits", "1234"], "", cwd)
                    if rc != 0 or 'result "get pin=1234"' not in out:
                        failures += 1
                        print("FAIL pin run: %d\n%s%s" % (rc, out, err))
            reqs = server.requests()
            want = ["GET /pin.vxml", "GET /submit?pin=1234"] + second + ["GET /submit?pin=1234"]
            if reqs != want:
                failures += 1
                print("FAIL %s: the server saw %s, want %s" % (cc or "etag", reqs, want))
            else:
                print("ok   pin %s: %s" % (cc or "etag", reqs))
        finally:
            server.close()
    return failures


def main():
    vxirun = os.path.abspath(sys.argv[1])
    if "--pin" in sys.argv:
        return 1 if pin(vxirun) else 0
    return 1 if pages(vxirun, "--update" in sys.argv) else 0


if __name__ == "__main__":
    sys.exit(main())
