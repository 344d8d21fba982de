#!/usr/bin/env python3
"""What a far end received on RTP, read from a capture by the packets' own
numbers (sequence numbers, timestamps, event durations), never by the
capture's clock, which a loaded machine stretches.

    rtp_capture.py CAPTURE FILTER [CODES [STREAMS]]

checks each RTP stream that the display filter FILTER selects in CAPTURE:
its numbering (sequence_faults), the timing its audio tells (audio_faults),
that it was not sent in a rush (pace_faults) and its telephone events, one at a time, each a whole RFC 4733 event
(event_faults) whose duration grows no faster than its packets go out (event_pace_faults). With CODES (such as 1,2,3,11) every stream carries exactly
those events, with STREAMS there are that many streams. Prints one line per
stream and each fault; exits 1 on a fault."""
import collections
import subprocess
import sys

FIELDS = ["frame.time_relative", "udp.srcport", "udp.dstport", "rtp.ssrc", "rtp.seq", "rtp.timestamp", "rtp.marker",
          "rtp.p_type", "udp.length", "rtpevent.event_id", "rtpevent.end_of_event", "rtpevent.duration"]
Packet = collections.namedtuple("Packet", "time src dst ssrc seq ts marker pt samples event end duration")
# An event's end packet goes out this many times (RFC 4733, 2.5.1.4).
END_REPEATS = 3
# tshark reads RTP by its own look, and before a port's registered owner: a
# sender's port the system picked can be one tshark gives to another
# protocol (41170 is MANOLITO's), whose packets would go missing.
TSHARK_RTP = ["-o", "rtp.heuristic_rtp:TRUE", "-o", "udp.try_heuristic_first:TRUE"]


def read(capture, display_filter):
    """The RTP packets of a capture that the filter selects, by stream (source
    port, destination port, SSRC), each stream in capture order."""
    command = ["tshark", "-r", capture] + TSHARK_RTP + ["-Y", display_filter, "-T", "fields",
                                                       "-E", "separator=/t", "-E", "occurrence=f"]
    for field in FIELDS:
        command += ["-e", field]
    out = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True).stdout
    streams = collections.OrderedDict()
    for line in out.splitlines():
        v = line.split("\t")
        if len(v) < len(FIELDS) or not v[4]:
            continue
        is_event = v[9] != ""
        packet = Packet(time=float(v[0]), src=int(v[1]), dst=int(v[2]), ssrc=v[3], seq=int(v[4]), ts=int(v[5]),
                        marker=v[6] in ("1", "True"), pt=int(v[7]), samples=int(v[8]) - 8 - 12,
                        event=int(v[9]) if is_event else None, end=v[10] in ("1", "True"),
                        duration=int(v[11]) if is_event else 0)
        streams.setdefault((packet.src, packet.dst, packet.ssrc), []).append(packet)
    return streams


def sequence_faults(packets):
    """Faults in a whole stream's numbering (audio and events together):
    each packet one sequence number after the one before (nothing lost,
    doubled or out of order)."""
    faults = []
    for before, packet in zip(packets, packets[1:]):
        if packet.seq != (before.seq + 1) & 0xFFFF:
            faults.append("sequence number %d after %d" % (packet.seq, before.seq))
    return faults


def audio_faults(packets):
    """Faults in the timing a stream's audio tells by its timestamps: within
    a talkspurt each packet starts where the one before ended (its samples
    on); a new talkspurt (marker) or the audio after telephone events never
    starts before the earlier audio or event ended. The stream's
    own numbering is checked by sequence_faults."""
    faults = []
    end = None  # where the media time so far ends
    audio_before = False
    for packet in packets:
        if packet.event is not None:
            end = max(end or 0, packet.ts + packet.duration)
            audio_before = False
            continue
        if end is not None:
            if audio_before and not packet.marker and packet.ts != end:
                faults.append("audio at timestamp %d where the packet before ended at %d" % (packet.ts, end))
            elif packet.ts < end:
                faults.append("audio at timestamp %d before the media time %d that went before" % (packet.ts, end))
        end = packet.ts + packet.samples
        audio_before = True
    return faults


def pace_faults(packets, rate=8000):
    """Audio sent in a rush: the capture took less than half the time the
    audio's samples last. Only this lower bound is judged by the capture's
    clock (a loaded machine stretches a stream, it does not pack one);
    telephone events keep their own cadence."""
    audio = [p for p in packets if p.event is None]
    if len(audio) < 2:
        return []
    media = sum(p.samples for p in audio[:-1]) / rate
    took = audio[-1].time - audio[0].time
    return ["%.2f s of audio sent in %.2f s" % (media, took)] if took < media / 2 else []


def event_pace_faults(packets, rate=8000):
    """Events whose duration runs ahead of the time their packets took: the
    far end hears an event as long as its last duration says, so each update
    may add only the time since the one before. Judged by the capture's clock
    as a lower bound (a loaded machine stretches the packets apart, it does
    not pack them), with a quarter and one update's growth to spare for a
    late first packet."""
    faults = []
    updates = collections.OrderedDict()  # (timestamp, duration) -> the first packet saying so
    for packet in packets:
        if packet.event is not None:
            updates.setdefault((packet.ts, packet.duration), packet)
    by_event = collections.OrderedDict()
    for (ts, _), packet in updates.items():
        by_event.setdefault(ts, []).append(packet)
    for ts, steps in by_event.items():
        if len(steps) < 2:
            continue
        grew = (steps[-1].duration - steps[0].duration) / rate
        took = steps[-1].time - steps[0].time
        if grew > took * 1.25 + grew / (len(steps) - 1):
            faults.append("event %d at %d: its duration grew %.0f ms while its packets took %.0f ms" %
                          (steps[0].event, ts, grew * 1000, took * 1000))
    return faults


def stream_faults(packets, codes=None):
    """Every fault of one stream: numbering, audio timing, pace, events
    (with codes, exactly those events) and their pace."""
    found, faults = event_faults(packets)
    if codes is not None and found != codes:
        faults.append("events %s, not %s" % (found, codes))
    return (faults + event_pace_faults(packets) + sequence_faults(packets) + audio_faults(packets) +
            pace_faults(packets))


def event_faults(packets):
    """The telephone events of a stream, and their faults: each event's
    packets follow one another with nothing of another event between, share
    one timestamp, the first marked and the others not, durations never
    shrinking, its end packet last and sent END_REPEATS times; the next
    event's timestamp at or after the end of the one before (timestamp plus
    duration). Returns (codes, faults)."""
    codes, faults, done = [], [], set()
    events = [p for p in packets if p.event is not None]
    current = None  # the packets of the event under way
    for packet in events + [None]:
        if current and (packet is None or packet.ts != current[0].ts):
            first, last = current[0], current[-1]
            ends = [p for p in current if p.end]
            if not first.marker or any(p.marker for p in current[1:]):
                faults.append("event %d at %d: marker not on its first packet alone" % (first.event, first.ts))
            if any(b.duration > a.duration for a, b in zip(current[1:], current)):
                faults.append("event %d at %d: its duration shrinks" % (first.event, first.ts))
            if len(ends) != END_REPEATS or not last.end or any(p.end for p in current[:-len(ends)]):
                faults.append("event %d at %d: %d end packets, not the last %d" %
                              (first.event, first.ts, len(ends), END_REPEATS))
            if len({p.event for p in current}) != 1:
                faults.append("events %s under one timestamp %d" % (sorted({p.event for p in current}), first.ts))
            done.add(first.ts)
            codes.append(first.event)
            if packet is not None and packet.ts < first.ts + last.duration:
                faults.append("event %d at %d begins before event %d at %d ended (%d)" %
                              (packet.event, packet.ts, first.event, first.ts, first.ts + last.duration))
            current = None
        if packet is None:
            break
        if packet.ts in done:
            faults.append("a packet of event %d at %d after a later event began" % (packet.event, packet.ts))
            continue
        current = (current or []) + [packet]
    return codes, faults


def main():
    if len(sys.argv) not in (3, 4, 5):
        print(__doc__)
        return 2
    streams = read(sys.argv[1], sys.argv[2])
    want = [int(v) for v in sys.argv[3].split(",")] if len(sys.argv) > 3 else None
    count = int(sys.argv[4]) if len(sys.argv) > 4 else None
    bad = []
    for (src, dst, ssrc), packets in streams.items():
        codes = event_faults(packets)[0]
        faults = stream_faults(packets, want)
        print("%d -> %d %s: %d packets, events %s" % (src, dst, ssrc, len(packets), ",".join(map(str, codes))))
        bad += ["%d -> %d: %s" % (src, dst, fault) for fault in faults]
    if count is not None and len(streams) != count:
        bad.append("%d streams, not %d" % (len(streams), count))
    for fault in bad:
        print("fault: " + fault)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
