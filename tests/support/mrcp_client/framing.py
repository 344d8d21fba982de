"""Text framing of the protocols the client speaks.

RTSP/1.0 (RFC 2326) and SIP/2.0 (RFC 3261) messages share one shape: a start
line, header lines up to an empty line, then Content-Length bytes of body.
MRCPv1 (RFC 4463) messages travel as the bodies of RTSP requests and server
ANNOUNCEs. MRCPv2 (RFC 6787) messages stand alone on TCP and carry their own
total length in the start line.
"""

import re

CRLF = "\r\n"
MRCP1 = "MRCP/1.0"
MRCP2 = "MRCP/2.0"


class Message:
    """A start line, ordered headers and a body (text, or bytes as latin-1)."""

    def __init__(self, start_line, headers=None, body=""):
        self.start_line = start_line
        self.headers = list(headers or [])
        self.body = body
        self.received_at = None  # time.monotonic() when it was read

    def header(self, name, default=None):
        """The first header of that name (any case), trimmed."""
        wanted = name.lower()
        for key, value in self.headers:
            if key.lower() == wanted:
                return value
        return default

    def set_header(self, name, value):
        wanted = name.lower()
        for index, (key, _) in enumerate(self.headers):
            if key.lower() == wanted:
                self.headers[index] = (key, str(value))
                return
        self.headers.append((name, str(value)))

    def __repr__(self):
        return "Message(%r, %r, %d bytes)" % (self.start_line, self.headers, len(self.body))


def encode_text(start_line, headers, body=""):
    """Start line, headers and body as one text, with Content-Length set
    whenever there is a body (and kept when the caller gave one)."""
    lines = [start_line]
    has_length = False
    for name, value in headers:
        has_length = has_length or name.lower() == "content-length"
        lines.append("%s: %s" % (name, value))
    if body and not has_length:
        lines.append("Content-Length: %d" % len(body.encode("latin-1")))
    return CRLF.join(lines) + CRLF + CRLF + body


def parse_headers(block):
    """Header lines (folded lines joined) as (name, value) pairs."""
    headers = []
    for line in block.split(CRLF) if CRLF in block else block.split("\n"):
        if not line:
            continue
        if line[0] in " \t" and headers:
            name, value = headers[-1]
            headers[-1] = (name, value + " " + line.strip())
            continue
        name, colon, value = line.partition(":")
        if colon:
            headers.append((name.strip(), value.strip()))
    return headers


def split_message(text):
    """(start line, headers, rest) of a text that holds a whole header block."""
    head, _, rest = text.partition(CRLF + CRLF)
    start_line, _, block = head.partition(CRLF)
    return start_line, parse_headers(block), rest


class StreamReader:
    """Cuts a byte stream of header-and-Content-Length messages (RTSP, SIP
    over TCP) into whole messages, whatever the reads look like."""

    def __init__(self, limit=8 * 1024 * 1024):
        self._buffer = b""
        self._limit = limit

    def feed(self, data):
        """Adds bytes; returns the messages they completed, in order."""
        self._buffer += data
        if len(self._buffer) > self._limit:
            raise ValueError("message larger than %d bytes" % self._limit)
        messages = []
        while True:
            end = self._buffer.find(b"\r\n\r\n")
            if end < 0:
                return messages
            # Blank lines between messages are allowed and skipped.
            if end == 0:
                self._buffer = self._buffer[4:]
                continue
            if self._buffer.startswith(b"\r\n"):
                self._buffer = self._buffer[2:]
                continue
            head = self._buffer[:end].decode("latin-1")
            start_line, _, block = head.partition(CRLF)
            headers = parse_headers(block)
            length = int(Message(start_line, headers).header("Content-Length", "0") or 0)
            total = end + 4 + length
            if len(self._buffer) < total:
                return messages
            body = self._buffer[end + 4:total].decode("latin-1")
            self._buffer = self._buffer[total:]
            messages.append(Message(start_line, headers, body))

    def pending(self):
        return len(self._buffer)


# ---- MRCPv1 inside RTSP --------------------------------------------------

class MrcpMessage(Message):
    """An MRCP message with its kind ("request", "response", "event"), its
    name (method or event, empty for a response), request id, status code
    and request state."""

    def __init__(self, kind, name, request_id, status, state, headers, body, start_line=""):
        super().__init__(start_line, headers, body)
        self.kind = kind
        self.name = name
        self.request_id = request_id
        self.status = status
        self.state = state

    def completion_cause(self):
        """The Completion-Cause header ("000 success"), or "" without it."""
        return self.header("Completion-Cause", "")

    def __repr__(self):
        return "MrcpMessage(%s %s id=%s status=%s state=%s)" % (
            self.kind, self.name, self.request_id, self.status, self.state)


def mrcp1_request(method, request_id, headers=(), body=""):
    """request-line = method-name SP request-id SP mrcp-version CRLF"""
    return encode_text("%s %d %s" % (method, request_id, MRCP1), headers, body)


def _mrcp_body(rest, headers):
    length = Message("", headers).header("Content-Length")
    if length is None:
        return rest
    return rest[:int(length or 0)]


def parse_mrcp1(text):
    """An MRCPv1 message: "MRCP/1.0 id status state" is a response,
    "NAME id state MRCP/1.0" an event, "NAME id MRCP/1.0" a request."""
    start_line, headers, rest = split_message(text.lstrip("\r\n"))
    words = start_line.split()
    body = _mrcp_body(rest, headers)
    if len(words) == 4 and words[0] == MRCP1:
        return MrcpMessage("response", "", int(words[1]), int(words[2]), words[3], headers, body, start_line)
    if len(words) == 4 and words[3] == MRCP1:
        return MrcpMessage("event", words[0], int(words[1]), 0, words[2], headers, body, start_line)
    if len(words) == 3 and words[2] == MRCP1:
        return MrcpMessage("request", words[0], int(words[1]), 0, "", headers, body, start_line)
    raise ValueError("not an MRCPv1 start line: %r" % start_line)


# ---- MRCPv2 --------------------------------------------------------------

def mrcp2_encode(after_length, padded=True):
    """Puts the message-length field after "MRCP/2.0 ": the length of the
    whole message, itself included; ten digits with leading zeros, or as
    few digits as the number needs."""
    fixed = len(MRCP2) + 2 + len(after_length.encode("latin-1"))
    if padded:
        return "%s %010d %s" % (MRCP2, fixed + 10, after_length)
    digits = 1
    while len(str(fixed + digits)) != digits:
        digits += 1
    return "%s %d %s" % (MRCP2, fixed + digits, after_length)


def mrcp2_request(method, request_id, channel, headers=(), body="", padded=True):
    """request-line = mrcp-version SP message-length SP method-name SP request-id CRLF"""
    all_headers = [("Channel-Identifier", channel)] + list(headers)
    return mrcp2_encode(encode_text("%s %d" % (method, request_id), all_headers, body), padded)


def parse_mrcp2(text):
    """One whole MRCPv2 message. After version and length, a number is a
    response's request id; a name is a method (request) or an event."""
    start_line, headers, rest = split_message(text)
    words = start_line.split()
    if len(words) < 4 or words[0] != MRCP2:
        raise ValueError("not an MRCPv2 start line: %r" % start_line)
    body = _mrcp_body(rest, headers)
    if words[2].isdigit() and len(words) == 5:
        return MrcpMessage("response", "", int(words[2]), int(words[3]), words[4], headers, body, start_line)
    if len(words) == 5:
        return MrcpMessage("event", words[2], int(words[3]), 0, words[4], headers, body, start_line)
    return MrcpMessage("request", words[2], int(words[3]), 0, "", headers, body, start_line)


_MRCP2_START = re.compile(rb"MRCP/2\.0 +(\d+) ")


class Mrcp2Reader:
    """Cuts an MRCPv2 byte stream into whole messages by their
    message-length field."""

    def __init__(self, limit=8 * 1024 * 1024):
        self._buffer = b""
        self._limit = limit

    def feed(self, data):
        self._buffer += data
        messages = []
        while True:
            match = _MRCP2_START.match(self._buffer)
            if not match:
                if len(self._buffer) >= 32 and not self._buffer.startswith(b"MRCP/2.0"):
                    raise ValueError("stream does not start with an MRCPv2 message: %r" % self._buffer[:32])
                return messages
            length = int(match.group(1))
            if length < match.end() or length > self._limit:
                raise ValueError("bad message-length %d" % length)
            if len(self._buffer) < length:
                return messages
            text = self._buffer[:length].decode("latin-1")
            self._buffer = self._buffer[length:]
            messages.append(parse_mrcp2(text))


# ---- SDP (RFC 4566) ------------------------------------------------------

class Sdp:
    """The session connection address and the media descriptions, each a
    dict with media, port, proto, formats, connection and attributes (a
    list of (name, value) in order)."""

    def __init__(self, text):
        self.connection = ""
        self.media = []
        for line in text.replace("\r\n", "\n").split("\n"):
            kind, equals, value = line.strip().partition("=")
            if not equals or len(kind) != 1:
                continue
            if kind == "m":
                words = value.split()
                self.media.append({"media": words[0], "port": int(words[1]), "proto": words[2],
                                   "formats": words[3:], "connection": "", "attributes": []})
            elif kind == "c":
                address = value.split()[-1] if value.split() else ""
                if self.media:
                    self.media[-1]["connection"] = address
                else:
                    self.connection = address
            elif kind == "a" and self.media:
                name, _, attribute = value.partition(":")
                self.media[-1]["attributes"].append((name.strip(), attribute.strip()))

    def find(self, media):
        for description in self.media:
            if description["media"] == media:
                return description
        return None

    @staticmethod
    def attribute(description, name, default=""):
        for key, value in description["attributes"]:
            if key == name:
                return value
        return default

    def address_of(self, description):
        return description["connection"] or self.connection


def mrcp2_offer(address, resource, audio_port, dtmf_payload=101, audio_direction=None):
    """An offer of one MRCPv2 control channel (RFC 6787 section 4.2) for a
    resource, with the audio stream it works on."""
    if audio_direction is None:
        audio_direction = "sendonly" if "recog" in resource else "recvonly"
    lines = [
        "v=0",
        "o=vesk-client 2890844526 2890844526 IN IP4 %s" % address,
        "s=-",
        "c=IN IP4 %s" % address,
        "t=0 0",
        "m=application 9 TCP/MRCPv2 1",
        "a=setup:active",
        "a=connection:new",
        "a=resource:%s" % resource,
        "a=cmid:1",
        "m=audio %d RTP/AVP 0 %d" % (audio_port, dtmf_payload),
        "a=rtpmap:0 PCMU/8000",
        "a=rtpmap:%d telephone-event/8000" % dtmf_payload,
        "a=fmtp:%d 0-15" % dtmf_payload,
        "a=%s" % audio_direction,
        "a=mid:1",
    ]
    return CRLF.join(lines) + CRLF


# ---- NLSML (RFC 6787 section 9.6) ----------------------------------------

def nlsml_inputs(text):
    """(mode, input text) of every <input> of a recognition result; an
    <input> holding <nomatch/> or <noinput/> gives that element's name."""
    import xml.etree.ElementTree as ElementTree

    text = text.strip()
    if not text:
        return []
    root = ElementTree.fromstring(text.encode("utf-8"))
    found = []
    for element in root.iter():
        if element.tag.rsplit("}", 1)[-1] != "input":
            continue
        children = [child.tag.rsplit("}", 1)[-1] for child in element]
        words = " ".join("".join(element.itertext()).split())
        found.append((element.get("mode", ""), words if words or not children else children[0]))
    return found
