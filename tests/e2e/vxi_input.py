#!/usr/bin/env python3
"""The VoiceXML link's input end to end: wellhost runs a call handler on
callwire and mediawire and the VoiceXML service; callers are sipp (replaying
sipp's RFC 2833 key captures and its A-law recording) and dev/sip-peer.sh
call; pages come from outside/openvxi/tests/vxi_http_server.py, which also
judges what the pages submit; speech from the simulator mrcp. What the far
end got decides: the page's result, the server's log and bodies, soxi on the
recordings.

    vxi_input.py BINDIR CASE
    CASE: keys | pin | record | post | objects | speech | speech-real | launcher
"""
import datetime
import email.parser
import email.policy
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxi_calls  # noqa: E402
from vxi_calls import (ROOT, HTTP_PEER, Capture, Host, Program, check, fail, free_port, our_rtp, run, ulaw_of,  # noqa: E402
                       vxml, write)
from waiting import wait_for  # noqa: E402

PAGES = os.path.join(ROOT, "outside", "openvxi", "tests", "pages")
SIPP_SHARE = "/usr/share/sip-tester"
KEY_PCAP = {"*": "star", "#": "pound"}


def alaw_to_linear(code):
    code ^= 0x55
    exponent = (code >> 4) & 7
    mantissa = code & 15
    value = (mantissa << 4) + 8 if exponent == 0 else ((mantissa << 4) + 0x108) << (exponent - 1)
    return value if code & 0x80 else -value


def linear_to_ulaw(value):
    sign = 0x80 if value < 0 else 0
    value = min(abs(value), 32635) + 0x84
    exponent = max(0, value.bit_length() - 8)
    mantissa = (value >> (exponent + 3)) & 15
    return ~(sign | (exponent << 4) | mantissa) & 0xff


ALAW_TO_ULAW = bytes(linear_to_ulaw(alaw_to_linear(code)) for code in range(256))


def ulaw_pcap(work, silence_ms=0, speech=None):
    """sipp's A-law recording (7.1 s of speech) as PCMU, the payload type
    our answer offers: each RTP packet's payload type and samples rewritten;
    or, with speech (u-law bytes), packets of those samples in the same
    frames; then silence_ms of silent packets, as a phone goes on sending."""
    path = os.path.join(work, "g711u-%d%s.pcap" % (silence_ms, "-speech" if speech else ""))
    if os.path.exists(path):
        return path
    with open(os.path.join(SIPP_SHARE, "g711a.pcap"), "rb") as f:
        data = bytearray(f.read())
    at = 24  # the file header; Ethernet frames follow
    last = None
    while at + 16 <= len(data):
        length = struct.unpack_from("<I", data, at + 8)[0]
        frame = at + 16
        udp = frame + 14 + (data[frame + 14] & 15) * 4
        rtp = udp + 8
        data[udp + 6:udp + 8] = b"\0\0"  # no UDP checksum
        data[rtp + 1] &= 0x80  # payload type 0
        start = rtp + 12 + 4 * (data[rtp] & 15)
        data[start:frame + length] = data[start:frame + length].translate(ALAW_TO_ULAW)
        last = (at, rtp - at, start - at, 16 + length)
        if speech is not None:
            break  # the first frame is the pattern
        at = frame + length
    head, rtp, payload, size = last
    packet = bytearray(data[head:head + size])
    samples = size - payload  # one byte a sample, 8 a millisecond
    if speech is not None:
        del data[head:]
        speech += b"\xff" * (-len(speech) % samples)
    else:
        speech = b""
    speech += b"\xff" * (silence_ms * 8 // samples * samples)
    for at in range(0, len(speech), samples):
        seconds, micros = struct.unpack_from("<II", packet, 0)
        micros += samples * 125
        struct.pack_into("<II", packet, 0, seconds + micros // 1000000, micros % 1000000)
        packet[rtp + 1] &= 0x7f  # no marker
        struct.pack_into(">HI", packet, rtp + 2, (struct.unpack_from(">H", packet, rtp + 2)[0] + 1) & 0xffff,
                         (struct.unpack_from(">I", packet, rtp + 4)[0] + samples) & 0xffffffff)
        packet[payload:] = speech[at:at + samples]
        data += packet
    write(path, bytes(data))
    return path


def caller_speech():
    """The u-law samples of sipp's A-law recording, as ulaw_pcap sends them."""
    with open(os.path.join(SIPP_SHARE, "g711a.pcap"), "rb") as f:
        data = f.read()
    samples = bytearray()
    at = 24
    while at + 16 <= len(data):
        length = struct.unpack_from("<I", data, at + 8)[0]
        frame = at + 16
        rtp = frame + 14 + (data[frame + 14] & 15) * 4 + 8
        samples += data[rtp + 12 + 4 * (data[rtp] & 15):frame + length]
        at = frame + length
    return bytes(samples.translate(ALAW_TO_ULAW))


def key_pcap(key):
    return os.path.join(SIPP_SHARE, "dtmf_2833_%s.pcap" % KEY_PCAP.get(key, key))


def caller_scenario(folder, name, steps):
    """A sipp caller (PCMU and telephone events offered) that answers our
    BYE; steps: ("audio", ms) plays sipp's recording (as PCMU) and waits ms
    ("audio+silence": 3 s of silence after it), ("words", (text, ms)) says
    Flite's text and waits ms,
    ("keys", "12#") sends keys 400 ms apart, ("pause", ms) waits; the
    pauses after the last key or word are left out."""
    actions = []
    for kind, value in steps:
        if kind == "words":
            text, value = value
            pcap = ulaw_pcap(folder, 1000, ulaw_of(folder, text))
            actions.append('<nop><action><exec play_pcap_audio="%s"/></action></nop>' % pcap)
            actions.append('<pause milliseconds="%d"/>' % value)
        elif kind in ("audio", "audio+silence"):
            pcap = ulaw_pcap(folder, 3000 if kind == "audio+silence" else 0)
            actions.append('<nop><action><exec play_pcap_audio="%s"/></action></nop>' % pcap)
            actions.append('<pause milliseconds="%d"/>' % value)
        elif kind == "keys":
            for key in value:
                actions.append('<nop><action><exec play_pcap_audio="%s"/></action></nop>' % key_pcap(key))
                actions.append('<pause milliseconds="400"/>')
        else:
            actions.append('<pause milliseconds="%d"/>' % value)
    # Our BYE may come as soon as the last key or word is out: sipp takes it
    # only while it waits for it, never during a pause.
    while actions and actions[-1].startswith("<pause"):
        actions.pop()
    path = os.path.join(folder, name + ".xml")
    with open(os.path.join(ROOT, "tests", "e2e", "sipp", "uac_wait_bye.xml")) as f:
        base = f.read()
    # The caller of uac_wait_bye (PCMU and telephone events) with the steps
    # between its ACK and our BYE.
    at = base.index('<recv request="BYE"')
    write(path, base[:at] + "\n  ".join(actions) + "\n  " + base[at:])
    return path


def call(host, work, name, steps, service, caller="<sip:sipp@127.0.0.1>", media=None):
    """One sipp call with the steps (its RTP on media, or ports of its
    own); True when it ended with our BYE."""
    folder = os.path.join(work, "sipp-" + name)
    os.makedirs(folder, exist_ok=True)
    scenario = caller_scenario(folder, name, steps)
    media = media or free_port.sipp_media_port()
    args = ["sipp", "-sf", scenario, "-s", service, "-i", "127.0.0.1", "-t", "u1", "-m", "1", "-nostdin",
            "-timeout", "60s", "-timeout_error", "-trace_err", "-mp", str(media), "-key", "caller", caller,
            "127.0.0.1:%d" % host.port]
    code, out = run(args, folder, 120)
    found = re.findall(r"Successful call\s*\|\s*\d+\s*\|\s*(\d+)", out)
    return bool(found) and found[-1] == "1", out


def http_peer(work, root, bodies=None):
    log = os.path.join(work, "http.log")
    args = [sys.executable, HTTP_PEER, "--root", root, "--log", log]
    if bodies:
        os.makedirs(bodies, exist_ok=True)
        args += ["--bodies", bodies]
    peer = Program(args, work, "http peer")
    port = int(peer.wait_line(r"^PORT (\d+)", 30).group(1))
    return peer, port, log


def served(bindir, work, pages, speech_port=None, vxi="", services="", environment="", bodies=None):
    """The HTTP peer serving pages (name -> text or bytes) and a host whose
    vxml_scripts/NAME.vxml goes on to each page."""
    root = os.path.join(work, "www")
    for name, text in pages.items():
        write(os.path.join(root, name), text)
    peer, port, log = http_peer(work, root, bodies)
    host = Host(bindir, work, channels=2, speech_port=speech_port, vxi=vxi, services=services,
                environment=environment)
    for name in pages:
        if name.endswith(".vxml"):
            host.page(name[:-5], "http://127.0.0.1:%d/%s" % (port, name))
    return peer, port, log, host


def page_file(name):
    with open(os.path.join(PAGES, name)) as f:
        return f.read()


def cleared(host, times):
    host.proc.wait_line(r"^vxi \d+ CE_USER_EVENT VxiSessionClear", 60, times=times)


def tone(work, seconds):
    return ulaw_of(work, None, seconds=seconds)


# ---------------------------------------------------------------------------

def case_keys(bindir, work):
    """A DTMF menu branches on the caller's key (sipp presses 2, then 1);
    dev/sip-peer.sh call keys 123# into a digits field."""
    prompt = "<prompt><audio src=\"prompts/tone.ulaw\"/></prompt>"
    peer, port, log, host = served(bindir, work, {
        "prompts/tone.ulaw": tone(work, 1),
        "menu.vxml": vxml("<menu dtmf=\"true\">" + prompt + "<choice next=\"#sales\">sales</choice>"
                          "<choice next=\"#support\">support</choice><noinput><reprompt/></noinput></menu>"
                          "<form id=\"sales\"><block><exit expr=\"'sales'\"/></block></form>"
                          "<form id=\"support\"><block><exit expr=\"'support'\"/></block></form>"),
        # The peer hangs up 2 s after its # (it counts a call we end as
        # failed): the page holds the number until then.
        "number.vxml": vxml("<var name=\"got\" expr=\"''\"/><catch event=\"connection.disconnect.hangup\">"
                            "<exit expr=\"'number ' + got\"/></catch><form><field name=\"n\" type=\"digits\">" +
                            prompt + "<filled><assign name=\"got\" expr=\"n\"/></filled></field>"
                            "<field name=\"w\" type=\"digits\"><property name=\"timeout\" value=\"20s\"/>"
                            "</field></form>")})
    for times, key in enumerate(("2", "1"), 1):
        ok, out = call(host, work, "menu" + key, [("pause", 1500), ("keys", key), ("pause", 500)], "menu")
        check(ok, "the menu call (key %s) did not end with our BYE:\n%s" % (key, out))
        cleared(host, times)
    env = dict(os.environ, VESK_BIN=bindir, VESK_WORK=os.path.join(work, "peer"))
    code, out = run(["bash", os.path.join(ROOT, "dev", "sip-peer.sh"), "call", "sip:number@127.0.0.1:%d" % host.port],
                    work, 120, env=env)
    check(code == 0, "sip-peer:\n" + out)
    cleared(host, 3)
    results = host.returns()
    check(results == {"sales": 1, "support": 1, "number 123": 1}, "results: %s" % results)
    host.stop()
    peer.stop()


def speech_simulator(bindir, work, tts="testtone", asr="testgrammar"):
    folder = os.path.join(work, "mrcp")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "class.xml"), "w") as f:
        f.write("<ClassConfig><Configuration Name=\"mrcp\"><Environment Port=\"0\" LocalIpAddress=\"127.0.0.1\" "
                "TtsTechnology=\"%s\" AsrTechnology=\"%s\" TtsChannels=\"2\" AsrChannels=\"2\" "
                "RecognizeRtpPortBase=\"0\" SpeakRtpPortBase=\"0\"/><Rtp Streamers=\"1\" LowMark=\"10\" "
                "HighMark=\"20\" ExpectedDtmfPayload=\"101\"/><Sip Middleman=\"true\" ViaIp=\"127.0.0.1\"/>"
                "<Services><Lines Instance=\"mrcp\" CallControl=\"callwire\" Media=\"mediawire\"/></Services>"
                "</Configuration></ClassConfig>\n" % (tts, asr))
    simulator = Program([os.path.join(bindir, "mrcp"), "mrcp"], folder, "mrcp")
    port = int(simulator.wait_line(r"listening on port (\d+)", 60).group(1))
    return simulator, port


def recognizer(port):
    return ("<Asr Instance=\"asr\" Capability=\"Recognize,asr-a\" Handler=\"speechlane\" Capacity=\"2\" "
            "Host=\"127.0.0.1\" Port=\"%d\"/>" % port)


def case_pin(bindir, work):
    """The interpreter's pin.vxml (its prompt spoken by the simulator): the
    caller keys 1234 and the page's submit reaches the HTTP peer as
    GET /submit?pin=1234."""
    simulator, mrcp_port = speech_simulator(bindir, work)
    peer, port, log, host = served(bindir, work, {"pin.vxml": page_file("pin.vxml")}, speech_port=mrcp_port)
    ok, out = call(host, work, "pin", [("pause", 1500), ("keys", "1234"), ("pause", 500)], "pin")
    check(ok, "the call did not end with our BYE:\n" + out)
    cleared(host, 1)
    with open(log) as f:
        submits = [line.strip() for line in f if line.startswith("GET /submit")]
    check(submits == ["GET /submit?pin=1234"], "the server saw %s" % submits)
    results = host.returns()
    check(results == {"get pin=1234": 1}, "results: %s" % results)
    host.stop()
    peer.stop()
    simulator.stop()


def soxi_seconds(path):
    code, out = run(["soxi", "-D", path], ROOT)
    check(code == 0, "soxi does not take %s: %s" % (path, out))
    return float(out.strip())


def heard_back(path, media, spoken):
    """The caller's own words in our RTP to it: (20 ms frames of speech
    found, frames looked for, seconds from the first found to the last,
    the same in what the caller said)."""
    heard = b"".join(bytes.fromhex(row[2].replace(":", "")) for row in our_rtp(path, media) if row[1] == "0")
    # Silence would match anywhere.
    speech = [at for at in range(0, len(spoken) - 160, 160) if len(set(spoken[at:at + 160])) > 24]
    found = [at for at in (heard.find(spoken[at:at + 160]) for at in speech) if at >= 0]
    span = (max(found) - min(found)) / 8000.0 if found else 0.0
    return len(found), len(speech), span, (speech[-1] - speech[0]) / 8000.0


def case_record(bindir, work):
    """record.vxml with a rec_filename property: the caller speaks (sipp's
    7.1 s recording, after the prompt and the beep) and ends with #, then
    speaks and stays silent: each recording is a wave file under recordings/
    that soxi takes, about as long as the caller spoke (and the page's 1.5 s
    of final silence), the page hears what ended it and plays the recording
    back: the caller hears its own words, about as long as it spoke."""
    simulator, mrcp_port = speech_simulator(bindir, work)
    # The caller's words spread over 7 s: more time than the page's 10 s
    # leaves after its prompt.
    page = page_file("record.vxml").replace(
        "<form id=\"msg\">", "<property name=\"rec_filename\" value=\"../msg_$(TID).wav\"/><form id=\"msg\">"
    ).replace("maxtime=\"10s\"", "maxtime=\"20s\"")
    peer, port, log, host = served(bindir, work, {"record.vxml": page}, speech_port=mrcp_port)
    # The recording starts 6 to 7 s after the answer (the prompt, the beep);
    # the caller listens to the playback until our BYE.
    steps = {"key": [("pause", 8000), ("audio", 7300), ("keys", "#")],
             "silence": [("pause", 8000), ("audio+silence", 8000)]}
    spoken = caller_speech()
    for times, (how, plan) in enumerate(steps.items(), 1):
        media = free_port.sipp_media_port()
        capture = Capture(work, [media])
        ok, out = call(host, work, "record-" + how, plan, "record", media=media)
        capture.stop()
        check(ok, "the call (%s) did not end with our BYE:\n%s" % (how, out))
        cleared(host, times)
        found, looked, seconds, said = heard_back(capture.path, media, spoken)
        check(found >= 0.9 * looked and abs(seconds - said) < 0.3,
              "the playback (%s) held %d of the caller's %d speech frames over %.2f s; they span %.2f s"
              % (how, found, looked, seconds, said))
    folder = os.path.join(host.folder, "recordings")
    files = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    check(len(files) == 2 and all(name.startswith("_._msg_") for name in files),
          "recordings: %s (the name's .. stays inside)" % files)
    for name in files:
        seconds = soxi_seconds(os.path.join(folder, name))
        check(6.8 < seconds < 9.5, "%s holds %.2f s, the caller spoke 7.1 s" % (name, seconds))
    results = host.returns()
    ended = sorted(re.sub(r"^\d+ ms, \d+ bytes, ", "", text) for text in results)
    check(ended == ["ended by ", "ended by #"], "results: %s" % results)
    host.stop()
    peer.stop()
    simulator.stop()


def case_post(bindir, work):
    """post.vxml records the caller (ended by #) and posts the recording with
    the caller's number as multipart/form-data: the server's body holds the
    recording as a part of its own."""
    bodies = os.path.join(work, "bodies")
    peer, port, log, host = served(bindir, work, {"post.vxml": page_file("post.vxml")}, bodies=bodies)
    ok, out = call(host, work, "post", [("pause", 500), ("audio", 3000), ("keys", "#"), ("pause", 1000)], "post")
    check(ok, "the call did not end with our BYE:\n" + out)
    cleared(host, 1)
    with open(os.path.join(bodies, "post-1.type")) as f:
        kind = f.read()
    with open(os.path.join(bodies, "post-1.bin"), "rb") as f:
        body = f.read()
    check(kind.startswith("multipart/form-data"), "the post came as %s" % kind)
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        ("Content-Type: %s\r\n\r\n" % kind).encode() + body)
    parts = {part.get_param("name", header="content-disposition"): part for part in message.iter_parts()}
    check("msg" in parts and "caller" in parts, "parts: %s" % list(parts))
    audio = parts["msg"].get_payload(decode=True)
    check(parts["msg"].get_content_type() == "audio/basic", "the recording came as %s" % parts["msg"].get_content_type())
    check(8000 * 2 < len(audio) < 8000 * 6, "the recording part holds %d bytes for about 3 s" % len(audio))
    results = host.returns()
    check(list(results) == ["post multipart/form-data %d bytes" % len(body)], "results: %s" % results)
    host.stop()
    peer.stop()


def case_objects(bindir, work):
    """An embedded object (get_date of libembedded_sample.so) answers today's
    date to the page; the interpreter's object.vxml asks the test object
    service (Object,lookup) and exits with its nested answer."""
    peer, port, log, host = served(bindir, work, {
        "date.vxml": vxml("<form><object name=\"d\" classid=\"com.korvane.vesk.embedded.get_date\">"
                          "<filled><exit expr=\"'date ' + d.date + ' year ' + d.when.year\"/></filled>"
                          "</object></form>"),
        "object.vxml": page_file("object.vxml")}, vxi="Embedded=\"sample\"",
        services="<Objects Instance=\"objects\" Handler=\"objectsim\" Capability=\"Object,lookup\" Capacity=\"2\"/>")
    for times, page in enumerate(("date", "object"), 1):
        ok, out = call(host, work, page, [("pause", 500)], page)
        check(ok, "the %s call did not end with our BYE:\n%s" % (page, out))
        cleared(host, times)
    today = datetime.date.today()
    results = host.returns()
    check(results == {"date %s year %d" % (today.strftime("%Y%m%d"), today.year): 1,
                      "ok 12345 com.korvane.vesk.lookup": 1}, "results: %s" % results)
    host.stop()
    peer.stop()


def case_speech(bindir, work):
    """A speech field (the interpreter's inline.vxml) against the simulator's
    test recognizer: the caller speaks and the page gets the grammar's first
    phrase."""
    simulator, mrcp_port = speech_simulator(bindir, work)
    peer, port, log, host = served(bindir, work, {"inline.vxml": page_file("inline.vxml")}, speech_port=mrcp_port,
                                   vxi="DefaultRecognizeCapability=\"asr-a\"", services=recognizer(mrcp_port))
    ok, out = call(host, work, "inline", [("pause", 2000), ("audio", 3000)], "inline")
    check(ok, "the call did not end with our BYE:\n" + out)
    cleared(host, 1)
    results = host.returns()
    check(results == {"coffee": 1}, "results: %s" % results)
    host.stop()
    peer.stop()
    simulator.stop()


def case_speech_real(bindir, work):
    """The caller's words (Flite's "goodbye", sent by sipp as RTP) are
    recognised by PocketSphinx in the simulator against the page's grammar."""
    simulator, mrcp_port = speech_simulator(bindir, work, tts="testtone", asr="sphinx")
    grammar = ("<grammar xml:lang=\"en-US\" root=\"r\" mode=\"voice\" version=\"1.0\"><rule id=\"r\" scope=\"public\">"
               "<one-of><item>hello</item><item>goodbye</item></one-of></rule></grammar>")
    peer, port, log, host = served(bindir, work, {
        "hear.vxml": vxml("<form><field name=\"w\"><property name=\"timeout\" value=\"10s\"/>" + grammar +
                          "<filled><exit expr=\"'heard ' + w\"/></filled>"
                          "<noinput><exit expr=\"'noinput'\"/></noinput><nomatch><exit expr=\"'nomatch'\"/></nomatch>"
                          "</field></form>")}, speech_port=mrcp_port,
        vxi="DefaultRecognizeCapability=\"asr-a\"", services=recognizer(mrcp_port))
    ok, out = call(host, work, "hear", [("pause", 1000), ("words", ("Goodbye.", 3000))], "hear")
    check(ok, "the call did not end with our BYE:\n" + out)
    cleared(host, 1)
    results = host.returns()
    check(results == {"heard goodbye": 1}, "results: %s" % results)
    host.stop()
    peer.stop()
    simulator.stop()


def case_launcher(bindir, work):
    """A launcher line over TCP (nc) runs demo.vxml: "7 ok"; the operator's
    client vxi launch runs it too; the start page that ends without a
    result runs again."""
    launcher = free_port.sip_port()
    check(launcher is not None, "no free port")
    host = Host(bindir, work, channels=2,
                vxi="LauncherPort=\"%d\" StartPage=\"start.vxml\"" % launcher)
    # The pages come after start-up: the start page runs once the services
    # are up, finds nothing and runs again a second later.
    write(os.path.join(host.folder, "vxml_scripts", "demo.vxml"),
          vxml("<form><block><exit expr=\"'demo ' + (session.who ? session.who : '')\"/></block></form>"))
    write(os.path.join(host.folder, "vxml_scripts", "start.vxml"),
          vxml("<form><block><exit expr=\"''\"/></block></form>"))
    code, out = run(["bash", "-c", "printf 'launch 7 page=demo.vxml;who=nc\\r' | nc -q1 127.0.0.1 %d" % launcher],
                    work, 30)
    check(out.strip() == "7 ok", "nc got %r" % out)
    host.proc.type("client vxi launch demo.vxml")
    def ran():
        text = host.log_text()
        return text.count("Vxi page exited, result 'demo ") >= 2 and text.count("Start page ended with no result") >= 2

    check(wait_for(ran, 30, files=[os.path.join(host.folder, "logs")]), "the pages did not run:\n" + "\n".join(host.proc.lines[-40:]))
    # A page's result is counted a moment after its exit line is logged:
    # asked again as the session's last lines come.
    results = {}

    def counted():
        results.clear()
        results.update(host.returns())
        return results.get("demo nc") == 1 and results.get("demo ") == 1

    check(wait_for(counted, 30, files=[os.path.join(host.folder, "logs")]), "results: %s" % results)
    host.stop()


CASES = {
    "keys": case_keys,
    "pin": case_pin,
    "record": case_record,
    "post": case_post,
    "objects": case_objects,
    "speech": case_speech,
    "speech-real": case_speech_real,
    "launcher": case_launcher,
}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CASES:
        print(__doc__)
        return 2
    bindir = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="vxi-input-")
    try:
        CASES[sys.argv[2]](bindir, work)
    except SystemExit:
        print("work folder kept: " + work)
        raise
    shutil.rmtree(work, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
