"""Load modes. Speech: N synthesizer sessions held at once, each speaking
in a loop. Recognition: N recognizer sessions, each recognising the same
recorded speech in a loop.

Every session gets its own control connection and RTP port. The sessions
are set up one after the other, then one event loop per worker process
sends SPEAK after SPEAK and measures, per SPEAK, the time from sending it to
the first RTP packet and the largest gap between RTP packets until its
SPEAK-COMPLETE. The figures are client-side arrival times, so they include
this process's own scheduling delay.
"""

import multiprocessing
import selectors
import sys
import time

from . import framing
from . import session as mrcp


class _Speaker:
    """One session's SPEAK loop state."""

    def __init__(self, resource):
        self.resource = resource
        self.version = resource.version
        if self.version == 1:
            self.control = resource.connection.sock
            self.reader = resource.connection.reader
        else:
            self.control = resource.sock
            self.reader = resource.reader
        self.rtp = resource.rtp_socket
        self.sent_at = None
        self.first_at = None
        self.last_at = None
        self.max_gap = 0.0
        self.request_id = 0
        self.busy = False

    def speak(self, text, now):
        self.request_id = self.resource.next_id
        self.resource.next_id += 1
        headers = [("Content-Type", "text/plain")]
        if self.version == 1:
            body = framing.mrcp1_request("SPEAK", self.request_id, headers, text)
            connection = self.resource.connection
            connection.cseq += 1
            message = framing.encode_text(
                "ANNOUNCE %s RTSP/1.0" % connection.url(self.resource.resource),
                [("CSeq", str(connection.cseq)), ("Session", self.resource.session),
                 ("Content-Type", "application/mrcp")], body)
        else:
            message = framing.mrcp2_request("SPEAK", self.request_id, self.resource.channel, headers, text,
                                            self.resource.padded)
        self.sent_at = now
        self.first_at = None
        self.last_at = None
        self.max_gap = 0.0
        self.busy = True
        self.control.sendall(message.encode("latin-1"))

    def on_rtp(self, now):
        while True:
            try:
                self.rtp.recvfrom(4096)
            except (BlockingIOError, InterruptedError):
                return
            if not self.busy:
                continue
            if self.first_at is None:
                self.first_at = now
            elif self.last_at is not None:
                self.max_gap = max(self.max_gap, now - self.last_at)
            self.last_at = now

    def on_control(self):
        """The SPEAK-COMPLETE event of the current SPEAK, when it came."""
        try:
            data = self.control.recv(65536)
        except (BlockingIOError, InterruptedError):
            return None
        if not data:
            raise mrcp.ProtocolError("server closed a control connection")
        completed = None
        for message in self.reader.feed(data):
            if self.version == 1:
                if not message.start_line.startswith("ANNOUNCE "):
                    continue
                cseq = message.header("CSeq", "0")
                self.control.sendall(framing.encode_text("RTSP/1.0 200 OK", [("CSeq", cseq)]).encode("latin-1"))
                message = framing.parse_mrcp1(message.body)
            if message.kind == "event" and message.name == "SPEAK-COMPLETE" and message.request_id == self.request_id:
                completed = message
        return completed


def _open(version, host, port, padded):
    if version == 1:
        connection = mrcp.RtspConnection(host, port)
        resource = mrcp.V1Resource(connection, "synthesizer")
        return resource if resource.setup() == 200 else None
    resource = mrcp.V2Resource(host, port, "speechsynth", padded=padded)
    return resource if resource.setup() == 200 else None


def _worker(version, host, port, count, seconds, text, padded, ramp, results):
    held = []
    errors = 0
    for _ in range(count):
        try:
            resource = _open(version, host, port, padded)
        except (OSError, mrcp.ProtocolError):
            resource = None
        if resource is None:
            errors += 1
            continue
        held.append(_Speaker(resource))
    results.put({"kind": "held", "held": len(held)})

    selector = selectors.DefaultSelector()
    for speaker in held:
        speaker.control.setblocking(False)
        speaker.rtp.setblocking(False)
        selector.register(speaker.control, selectors.EVENT_READ, (speaker, "control"))
        selector.register(speaker.rtp, selectors.EVENT_READ, (speaker, "rtp"))

    start = time.monotonic()
    end = start + seconds
    # Session i starts its loop at i/N of the ramp, so SPEAKs do not all
    # start on one tick.
    starts = [start + ramp * i / max(1, len(held)) for i in range(len(held))]
    latencies, gaps = [], []
    speaks = 0
    while True:
        now = time.monotonic()
        for index, speaker in enumerate(held):
            if not speaker.busy and starts[index] is not None and now >= starts[index] and now < end:
                speaker.speak(text, now)
                starts[index] = None
        if now >= end and not any(speaker.busy for speaker in held):
            break
        if now >= end + 10:
            break
        for key, _ in selector.select(0.005):
            speaker, kind = key.data
            now = time.monotonic()
            if kind == "rtp":
                speaker.on_rtp(now)
                continue
            try:
                completed = speaker.on_control()
            except mrcp.ProtocolError:
                selector.unregister(speaker.control)
                speaker.busy = False
                errors += 1
                continue
            if completed is None:
                continue
            speaker.busy = False
            if speaker.first_at is not None:
                latencies.append(speaker.first_at - speaker.sent_at)
                gaps.append(speaker.max_gap)
                speaks += 1
            else:
                errors += 1
            if now < end:
                speaker.speak(text, now)

    for speaker in held:
        try:
            selector.unregister(speaker.rtp)
            speaker.control.setblocking(True)
            speaker.resource.close()
            if speaker.version == 1:
                speaker.resource.connection.close()
        except (OSError, KeyError, ValueError, mrcp.ProtocolError):
            pass
    results.put({"kind": "done", "speaks": speaks, "latencies": latencies, "gaps": gaps, "errors": errors})


def percentile(values, fraction):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def run(version, host, port, sessions, seconds, text="hello world", processes=4, padded=True, ramp=1.0):
    """Runs the load and returns its figures as a dict."""
    processes = max(1, min(processes, sessions))
    results = multiprocessing.Queue()
    shares = [sessions // processes + (1 if i < sessions % processes else 0) for i in range(processes)]
    workers = [multiprocessing.Process(target=_worker,
                                       args=(version, host, port, share, seconds, text, padded, ramp, results))
               for share in shares if share > 0]
    for worker in workers:
        worker.start()
    held, speaks, errors = 0, 0, 0
    latencies, gaps = [], []
    finished = 0
    while finished < len(workers):
        result = results.get()
        if result["kind"] == "held":
            held += result["held"]
            continue
        finished += 1
        speaks += result["speaks"]
        errors += result["errors"]
        latencies += result["latencies"]
        gaps += result["gaps"]
    for worker in workers:
        worker.join()
    smooth = sum(1 for gap in gaps if gap <= 0.040)
    return {
        "sessions": sessions, "held": held, "seconds": seconds, "speaks": speaks, "errors": errors,
        "speaks_per_s": round(speaks / seconds, 1) if seconds else 0.0,
        "smooth_speaks_per_s": round(smooth / seconds, 1) if seconds else 0.0,
        "first_rtp_p50_ms": round(percentile(latencies, 0.50) * 1000, 1),
        "first_rtp_p99_ms": round(percentile(latencies, 0.99) * 1000, 1),
        "first_rtp_max_ms": round(max(latencies, default=0.0) * 1000, 1),
        "gap_p99_ms": round(percentile(gaps, 0.99) * 1000, 1),
        "gap_max_ms": round(max(gaps, default=0.0) * 1000, 1),
    }


# ---- Recognition load ---------------------------------------------------------

def _recognizer(version, host, port, padded):
    if version == 1:
        resource = mrcp.V1Resource(mrcp.RtspConnection(host, port, timeout=60), "recognizer")
    else:
        resource = mrcp.V2Resource(host, port, "speechrecog", padded=padded, timeout=60)
    return resource if resource.setup() == 200 else None


def _recognition_loop(version, host, port, padded, audio, grammar, grammar_type, expect, end, figures, lock):
    """One session: recognitions of the audio until the end time; per
    recognition the time from the last voiced packet to RECOGNITION-COMPLETE."""
    from . import rtp

    last_voiced = rtp.last_voiced_frame(audio)
    try:
        resource = _recognizer(version, host, port, padded)
    except (OSError, mrcp.ProtocolError):
        resource = None
    if resource is None:
        with lock:
            figures["errors"] += 1
            figures["why"].append("setup refused")
        return
    with lock:
        figures["held"] += 1
    try:
        if not mrcp.define_grammar(resource, grammar, "g1", grammar_type).completion_cause().startswith("000"):
            raise mrcp.ProtocolError("grammar refused")
        while time.monotonic() < end:
            if mrcp.recognize(resource, ["g1"]).status != 200:
                raise mrcp.ProtocolError("RECOGNIZE refused")
            sender = rtp.Sender(resource.rtp_socket, resource.media_target, resource.dtmf_type)
            sender.play_in_thread(rtp.Media().silence(200).audio(audio).silence(2000))
            complete = resource.wait_event("RECOGNITION-COMPLETE", 30)
            sender.stop()
            if complete is None:
                raise mrcp.ProtocolError("no RECOGNITION-COMPLETE")
            inputs = [text for _, text in framing.nlsml_inputs(complete.body)]
            with lock:
                figures["recognitions"] += 1
                figures["correct"] += 1 if (expect is None or inputs == [expect]) else 0
                if 0 <= last_voiced < len(sender.frame_times):
                    figures["latencies"].append(complete.received_at - sender.frame_times[last_voiced])
    except (OSError, ValueError, mrcp.ProtocolError) as error:
        with lock:
            figures["errors"] += 1
            figures["why"].append("%s: %s" % (type(error).__name__, error))
    finally:
        try:
            resource.close()
            if version == 1:
                resource.connection.close()
        except (OSError, mrcp.ProtocolError):
            pass


def run_recognitions(version, host, port, sessions, seconds, audio, grammar, grammar_type="application/srgs+xml",
                     expect=None, padded=True):
    """N sessions recognising at once; the figures as a dict. The time from
    the end of speech includes the recogniser's Speech-Complete-Timeout."""
    import threading

    lock = threading.Lock()
    figures = {"held": 0, "errors": 0, "recognitions": 0, "correct": 0, "latencies": [], "why": []}
    end = time.monotonic() + seconds
    threads = [threading.Thread(target=_recognition_loop, daemon=True,
                                args=(version, host, port, padded, audio, grammar, grammar_type, expect, end,
                                      figures, lock))
               for _ in range(sessions)]
    for index, thread in enumerate(threads):
        thread.start()
        time.sleep(0.05 if index < sessions - 1 else 0)  # pacing, not waiting: starts spread over the utterance
    for thread in threads:
        thread.join()
    latencies = figures.pop("latencies")
    for why in sorted(set(figures.pop("why"))):
        sys.stderr.write("recognition load: %s\n" % why)
    figures.update({
        "sessions": sessions, "seconds": seconds,
        "end_of_speech_to_complete_p50_ms": round(percentile(latencies, 0.50) * 1000, 1),
        "end_of_speech_to_complete_p99_ms": round(percentile(latencies, 0.99) * 1000, 1),
        "end_of_speech_to_complete_max_ms": round(max(latencies, default=0.0) * 1000, 1),
    })
    return figures
