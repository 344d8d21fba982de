"""Command line of the MRCP test client.

    python3 tests/support/mrcp_client speak     (--v1 HOST:PORT | --v2 HOST:SIPPORT) --text TEXT [--out FILE.ul]
    python3 tests/support/mrcp_client recognize (--v1 ... | --v2 ...) --grammar FILE [--audio FILE.ul] [--digit D]
    python3 tests/support/mrcp_client load      (--v1 ... | --v2 ...) --sessions N --seconds S
        [--recognize FILE.ul --grammar FILE [--expect TEXT]]   (recognition load instead of speech)

Each line on standard output is one fact, in the order it happened:
    setup CODE session=ID media=HOST:PORT
    response METHOD ID STATUS STATE
    stopped ID,...   (the Active-Request-Id-List of a STOP response)
    event NAME ID STATE cause=CAUSE
    input mode=MODE text=TEXT
    rtp packets=N bytes=N lost=N max_gap_ms=F digits=D
    end_of_audio_to_complete_ms=F
    teardown CODE   (version 1) | bye CODE   (version 2)
The exit status is 0 when the final event came with a success cause.
"""

import argparse
import os
import sys
import time

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    __package__ = "mrcp_client"  # noqa: A001 - run as a folder

from mrcp_client import framing, load, rtp  # noqa: E402
from mrcp_client import session as mrcp  # noqa: E402


def _address(text):
    host, _, port = text.rpartition(":")
    return host or "127.0.0.1", int(port)


def _say(line):
    print(line, flush=True)


def _open(args, kind):
    """Sets up a synthesizer ("synth") or recognizer ("recog") session."""
    log = (lambda text: sys.stderr.write(text + "\n")) if args.verbose else None
    if args.v1:
        host, port = _address(args.v1)
        connection = mrcp.RtspConnection(host, port, timeout=args.timeout, log=log)
        resource = mrcp.V1Resource(connection, "synthesizer" if kind == "synth" else "recognizer")
    else:
        host, port = _address(args.v2)
        resource = mrcp.V2Resource(host, port, "speechsynth" if kind == "synth" else "speechrecog",
                                   padded=not args.unpadded, timeout=args.timeout, log=log)
    code = resource.setup()
    session = getattr(resource, "session", None) or getattr(resource, "channel", None)
    media = "%s:%d" % resource.media_target if resource.media_target else "-"
    _say("setup %d session=%s media=%s" % (code, session, media))
    return resource if code == 200 else None


def _close(resource):
    code = resource.close()
    _say(("teardown %d" if resource.version == 1 else "bye %d") % code)
    if resource.version == 1:
        resource.connection.close()


def _response(method, response):
    _say("response %s %d %d %s" % (method, response.request_id, response.status, response.state))


def _event(event):
    _say("event %s %d %s cause=%s" % (event.name, event.request_id, event.state, event.completion_cause()))


def _headers(pairs):
    headers = []
    for pair in pairs or []:
        name, _, value = pair.partition(":")
        headers.append((name.strip(), value.strip()))
    return headers


def cmd_speak(args):
    resource = _open(args, "synth")
    if resource is None:
        return 1
    receiver = rtp.Receiver(resource.rtp_socket, args.out)
    response = mrcp.speak(resource, args.text, args.content_type, _headers(args.header))
    _response("SPEAK", response)
    ok = False
    if response.status == 200 and args.stop_after_ms is not None:
        # A stopped SPEAK gets no SPEAK-COMPLETE: the STOP response names it.
        time.sleep(args.stop_after_ms / 1000.0)  # pacing, not waiting: STOP this far into the speech
        stop = resource.request("STOP")
        _response("STOP", stop)
        stopped = [item.strip() for item in stop.header("Active-Request-Id-List", "").split(",") if item.strip()]
        _say("stopped %s" % (",".join(stopped) or "-"))
        ok = stop.status == 200
    elif response.status == 200:
        event = resource.wait_event("SPEAK-COMPLETE", args.timeout)
        if event is None:
            _say("timeout SPEAK-COMPLETE")
        else:
            _event(event)
            ok = event.completion_cause().strip().startswith("000")
    receiver.wait_quiet(0.3, 2.0)
    receiver.stop()
    summary = receiver.summary()
    _say("rtp packets=%d bytes=%d lost=%d max_gap_ms=%s digits=%s" % (
        summary["packets"], summary["bytes"], summary["lost"], summary["max_gap_ms"], summary["digits"] or "-"))
    _close(resource)
    return 0 if ok else 1


def cmd_recognize(args):
    resource = _open(args, "recog")
    if resource is None:
        return 1
    with open(args.grammar, encoding="utf-8") as source:
        grammar = source.read()
    content_type = args.grammar_type or ("application/srgs+xml" if grammar.lstrip().startswith("<") else "text/plain")
    response = mrcp.define_grammar(resource, grammar, "g1", content_type)
    _response("DEFINE-GRAMMAR", response)
    cause = response.completion_cause() if response.state != "RTSP" else ""
    if response.status != 200 or not cause.startswith("000"):
        _say("grammar %s" % (cause or response.status))
        _close(resource)
        return 1
    response = mrcp.recognize(resource, ["g1"], _headers(args.header))
    _response("RECOGNIZE", response)
    if response.status != 200:
        _close(resource)
        return 1

    media = rtp.Media().silence(args.lead_ms)
    if args.audio:
        media.audio_file(args.audio)
    media.silence(args.silence_ms)
    for digit in args.digit or "":
        media.digit(digit)
    if resource.media_target is None:
        _say("no media address from the server")
        _close(resource)
        return 1
    sender = rtp.Sender(resource.rtp_socket, resource.media_target, resource.dtmf_type)
    sender.play_in_thread(media)

    ok = False
    complete = None
    deadline = time.monotonic() + args.timeout
    while time.monotonic() < deadline:
        event = resource.wait_event(mrcp.START_OF_INPUT + ("RECOGNITION-COMPLETE",), deadline - time.monotonic())
        if event is None:
            break
        _event(event)
        if event.name == "RECOGNITION-COMPLETE":
            complete = event
            break
    sender.stop()
    if complete is None:
        _say("timeout RECOGNITION-COMPLETE")
    else:
        if sender.audio_end is not None:
            _say("end_of_audio_to_complete_ms=%.1f" % ((complete.received_at - sender.audio_end) * 1000.0))
        for mode, text in framing.nlsml_inputs(complete.body):
            _say("input mode=%s text=%s" % (mode or "-", text))
        ok = complete.completion_cause().strip().startswith(args.expect_cause)
    _close(resource)
    return 0 if ok else 1


def cmd_load(args):
    if args.v1:
        host, port = _address(args.v1)
        version = 1
    else:
        host, port = _address(args.v2)
        version = 2
    if args.recognize:
        with open(args.grammar, encoding="utf-8") as source:
            grammar = source.read()
        content_type = "application/srgs+xml" if grammar.lstrip().startswith("<") else "text/plain"
        figures = load.run_recognitions(version, host, port, args.sessions, args.seconds, rtp.read_ulaw(args.recognize),
                                        grammar, content_type, args.expect, padded=not args.unpadded)
        _say("recognize-load version=%d " % version + " ".join("%s=%s" % item for item in figures.items()))
        return 0 if figures["held"] == args.sessions and figures["errors"] == 0 else 1
    figures = load.run(version, host, port, args.sessions, args.seconds, args.text, args.processes,
                       padded=not args.unpadded, ramp=args.ramp)
    _say("load version=%d " % version + " ".join("%s=%s" % item for item in figures.items()))
    return 0 if figures["held"] == args.sessions and figures["errors"] == 0 else 1


def main(argv=None):
    parser = argparse.ArgumentParser(prog="mrcp_client", description="MRCP v1/v2 test client")
    commands = parser.add_subparsers(dest="command", required=True)
    for name in ("speak", "recognize", "load"):
        command = commands.add_parser(name)
        where = command.add_mutually_exclusive_group(required=True)
        where.add_argument("--v1", metavar="HOST:PORT", help="MRCPv1: the server's RTSP address")
        where.add_argument("--v2", metavar="HOST:PORT", help="MRCPv2: the server's SIP address (UDP)")
        command.add_argument("--unpadded", action="store_true", help="v2 lengths without leading zeros")
        command.add_argument("--timeout", type=float, default=30.0)
        command.add_argument("--verbose", action="store_true", help="every message on standard error")
        command.add_argument("--header", action="append", metavar="NAME:VALUE", help="an MRCP header to send")
    speak = commands.choices["speak"]
    speak.add_argument("--text", required=True)
    speak.add_argument("--content-type", default="text/plain")
    speak.add_argument("--out", help="write the received audio (raw mu-law) here")
    speak.add_argument("--stop-after-ms", type=int, help="send STOP this long after SPEAK")
    recognize = commands.choices["recognize"]
    recognize.add_argument("--grammar", required=True, help="SRGS XML, or a choice list (a phrase a line)")
    recognize.add_argument("--grammar-type", help="Content-Type of the grammar (by its first character when absent)")
    recognize.add_argument("--audio", help="raw 8 kHz mu-law to stream as RTP")
    recognize.add_argument("--digit", help="RFC 4733 digits to send after the audio")
    recognize.add_argument("--lead-ms", type=int, default=200, help="silence before the audio")
    recognize.add_argument("--silence-ms", type=int, default=1500, help="silence after the audio")
    recognize.add_argument("--expect-cause", default="000", help="completion cause that counts as success")
    loader = commands.choices["load"]
    loader.add_argument("--sessions", type=int, default=10)
    loader.add_argument("--seconds", type=float, default=10.0)
    loader.add_argument("--text", default="hello world")
    loader.add_argument("--processes", type=int, default=4)
    loader.add_argument("--ramp", type=float, default=1.0, help="seconds over which the sessions start speaking")
    loader.add_argument("--recognize", metavar="FILE.ul", help="recognition load: this speech on every session")
    loader.add_argument("--grammar", help="the grammar of the recognition load")
    loader.add_argument("--expect", help="the input a recognition must give to count as correct")
    args = parser.parse_args(argv)
    try:
        return {"speak": cmd_speak, "recognize": cmd_recognize, "load": cmd_load}[args.command](args)
    except (OSError, mrcp.ProtocolError, ValueError) as error:
        _say("error %s" % error)
        return 2


if __name__ == "__main__":
    sys.exit(main())
