"""MRCP client sessions: version 1 over RTSP (RFC 4463, RFC 2326) and
version 2 set up by SIP over UDP (RFC 6787, RFC 3261, RFC 4566).

Both kinds offer the same operations on one resource: request() sends an
MRCP request and returns its response, wait_event() returns the next event
of a name, close() ends the session. media_target is where the server wants
our audio (recognizer), rtp_socket is where the server's audio arrives
(synthesizer).
"""

import random
import socket
import time

from . import framing
from .framing import CRLF, Message, MrcpMessage
from . import rtp


class ProtocolError(Exception):
    pass


def _token():
    return "%08x" % random.getrandbits(32)


class _Inbox:
    """Messages read but not yet asked for, with a read function that
    blocks on the socket until a message matches."""

    def __init__(self, read_some):
        self._read_some = read_some
        self._held = []

    def take(self, match, timeout):
        deadline = time.monotonic() + timeout
        while True:
            for index, message in enumerate(self._held):
                if match(message):
                    return self._held.pop(index)
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self._held.extend(self._read_some(left))

    def held(self):
        return list(self._held)


# ---- Version 1 -------------------------------------------------------------

class RtspConnection:
    """One TCP connection to an MRCPv1 server. Server ANNOUNCEs (events) are
    answered with 200 OK as they are read and kept for wait_event()."""

    def __init__(self, host, port, timeout=10.0, log=None):
        self.host = host
        self.port = port
        self.timeout = timeout
        self.log = log
        self.sock = socket.create_connection((host, port), timeout)
        self.reader = framing.StreamReader()
        self.cseq = 0
        self.closed = False
        self.inbox = _Inbox(self._read_some)

    def url(self, resource):
        return "rtsp://%s:%d/%s" % (self.host, self.port, resource)

    def send_text(self, text):
        if self.log:
            self.log(">>> " + text)
        self.sock.sendall(text.encode("latin-1"))

    def _read_some(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return []
        if not data:
            self.closed = True
            raise ProtocolError("server closed the connection")
        messages = self.reader.feed(data)
        now = time.monotonic()
        for message in messages:
            message.received_at = now
            if self.log:
                self.log("<<< " + message.start_line + "\n" + framing.encode_text("", message.headers, message.body))
            if message.start_line.startswith("ANNOUNCE "):
                self.send_text(framing.encode_text("RTSP/1.0 200 OK", [("CSeq", message.header("CSeq", "0"))]))
        return messages

    def exchange(self, start_line, headers, body=""):
        """Sends one RTSP request and returns its response (same CSeq)."""
        self.cseq += 1
        cseq = str(self.cseq)
        self.send_text(framing.encode_text(start_line, [("CSeq", cseq)] + list(headers), body))
        response = self.inbox.take(
            lambda m: m.start_line.startswith("RTSP/1.0 ") and m.header("CSeq") == cseq, self.timeout)
        if response is None:
            raise ProtocolError("no answer to %s (CSeq %s)" % (start_line, cseq))
        return response

    def close(self):
        try:
            self.sock.close()
        finally:
            self.closed = True


def rtsp_status(response):
    """(code, reason) of an RTSP status line."""
    words = response.start_line.split(" ", 2)
    return int(words[1]), (words[2] if len(words) > 2 else "")


class V1Resource:
    """A synthesizer or recognizer set up over an RtspConnection."""

    version = 1

    def __init__(self, connection, resource, rtp_socket=None):
        self.connection = connection
        self.resource = resource
        self._own_rtp = rtp_socket is None
        self.rtp_socket = rtp_socket or rtp.udp_socket()
        self.session = None
        self.media_target = None
        self.dtmf_type = 101
        self.setup_response = None
        self.next_id = 1

    def setup(self, session=None):
        """SETUP with our RTP port (and, when given, a Session to share);
        returns the RTSP status code."""
        port = self.rtp_socket.getsockname()[1]
        transport = "RTP/AVP;unicast;client_port=%d-%d" % (port, port + 1)
        if self.resource == "recognizer":
            transport += ";mode=record"
        headers = [("Transport", transport), ("Content-Type", "application/sdp")]
        if session:
            headers.append(("Session", session))
        sdp = CRLF.join(["v=0", "o=- 1 1 IN IP4 127.0.0.1", "s=-", "c=IN IP4 127.0.0.1", "t=0 0",
                         "m=audio %d RTP/AVP 0 101" % port, "a=rtpmap:0 pcmu/8000",
                         "a=rtpmap:101 telephone-event/8000"]) + CRLF
        response = self.connection.exchange("SETUP %s RTSP/1.0" % self.connection.url(self.resource), headers, sdp)
        self.setup_response = response
        code, _ = rtsp_status(response)
        if code != 200:
            return code
        self.session = response.header("Session")
        self._read_transport(response)
        return code

    def _read_transport(self, response):
        fields = {}
        for part in (response.header("Transport") or "").split(";"):
            key, _, value = part.partition("=")
            fields[key.strip()] = value.strip()
        sdp = framing.Sdp(response.body)
        audio = sdp.find("audio")
        if audio and len(audio["formats"]) > 1:
            self.dtmf_type = int(audio["formats"][1])
        if "server_port" in fields:
            port = int(fields["server_port"].split("-")[0])
            self.media_target = (fields.get("destination") or self.connection.host, port)

    def request(self, method, headers=(), body="", request_id=None):
        """One MRCP request in an ANNOUNCE; returns the MRCP response, or an
        RTSP error as a response whose status is the RTSP code."""
        if request_id is None:
            request_id = self.next_id
            self.next_id += 1
        text = framing.mrcp1_request(method, request_id, headers, body)
        rtsp_headers = [("Content-Type", "application/mrcp")]
        if self.session:
            rtsp_headers.insert(0, ("Session", self.session))
        response = self.connection.exchange(
            "ANNOUNCE %s RTSP/1.0" % self.connection.url(self.resource), rtsp_headers, text)
        code, reason = rtsp_status(response)
        if code != 200 or not response.body.strip():
            return MrcpMessage("response", reason, request_id, code, "RTSP", response.headers, "",
                               response.start_line)
        return framing.parse_mrcp1(response.body)

    def wait_event(self, names, timeout):
        """The next MRCP event of one of the names, or None."""
        if isinstance(names, str):
            names = (names,)

        def match(message):
            return message.start_line.startswith("ANNOUNCE ") and message.body.lstrip().split(" ", 1)[0] in names

        announce = self.connection.inbox.take(match, timeout)
        if announce is None:
            return None
        event = framing.parse_mrcp1(announce.body)
        event.received_at = announce.received_at
        return event

    def close(self):
        """TEARDOWN; returns the RTSP status code."""
        headers = [("Session", self.session)] if self.session else []
        try:
            response = self.connection.exchange("TEARDOWN %s RTSP/1.0" % self.connection.url(self.resource), headers)
            return rtsp_status(response)[0]
        finally:
            if self._own_rtp:
                self.rtp_socket.close()


# ---- Version 2 -------------------------------------------------------------

class SipDialog:
    """A SIP user agent client over UDP for one INVITE dialog."""

    def __init__(self, host, port, local="127.0.0.1", timeout=10.0, log=None):
        self.remote = (host, port)
        self.timeout = timeout
        self.log = log
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((local, 0))
        self.local = "%s:%d" % self.sock.getsockname()
        self.call_id = _token() + "@" + local
        self.from_tag = _token()
        self.to_tag = None
        self.cseq = 0
        self.request_uri = "sip:mrcp@%s:%d" % (host, port)
        self.remote_target = self.request_uri
        self.answer = None

    def _send(self, text):
        if self.log:
            self.log(">>> " + text)
        self.sock.sendto(text.encode("latin-1"), self.remote)

    def _request(self, method, cseq, branch, body="", content_type=None):
        to = "<%s>" % self.request_uri + (";tag=%s" % self.to_tag if self.to_tag else "")
        headers = [("Via", "SIP/2.0/UDP %s;branch=%s;rport" % (self.local, branch)),
                   ("Max-Forwards", "70"),
                   ("From", "<sip:client@%s>;tag=%s" % (self.local, self.from_tag)),
                   ("To", to),
                   ("Call-ID", self.call_id),
                   ("CSeq", "%d %s" % (cseq, method)),
                   ("Contact", "<sip:client@%s>" % self.local)]
        if content_type:
            headers.append(("Content-Type", content_type))
        headers.append(("Content-Length", str(len(body.encode("latin-1")))))
        uri = self.remote_target if method in ("ACK", "BYE") and self.to_tag else self.request_uri
        return framing.encode_text("%s %s SIP/2.0" % (method, uri), headers, body)

    def _receive(self, timeout):
        self.sock.settimeout(max(timeout, 0.001))
        try:
            data, _ = self.sock.recvfrom(65536)
        except socket.timeout:
            return None
        text = data.decode("latin-1")
        if self.log:
            self.log("<<< " + text)
        start_line, headers, rest = framing.split_message(text)
        message = Message(start_line, headers, rest)
        length = message.header("Content-Length")
        if length is not None:
            message.body = rest[:int(length or 0)]
        return message

    def _transaction(self, method, body="", content_type=None):
        """Sends a request, retransmitting it (timer A: 500 ms, doubled)
        until a response comes; returns the final response."""
        self.cseq += 1
        cseq = self.cseq
        branch = "z9hG4bK" + _token()
        text = self._request(method, cseq, branch, body, content_type)
        deadline = time.monotonic() + self.timeout
        interval = 0.5
        provisional = False
        self._send(text)
        next_send = time.monotonic() + interval
        while time.monotonic() < deadline:
            wait = deadline - time.monotonic() if provisional else min(next_send, deadline) - time.monotonic()
            response = self._receive(wait)
            if response is None:
                if not provisional and time.monotonic() >= next_send:
                    self._send(text)
                    interval = min(interval * 2, 4.0)
                    next_send = time.monotonic() + interval
                continue
            if not response.start_line.startswith("SIP/2.0 "):
                self._answer_request(response)
                continue
            if response.header("CSeq", "").split()[:2] != [str(cseq), method]:
                if method != "INVITE" and response.header("CSeq", "").endswith("INVITE"):
                    self._ack(response)  # a repeated 200 to our INVITE
                continue
            code = int(response.start_line.split()[1])
            if code < 200:
                provisional = True
                continue
            return code, response, branch
        raise ProtocolError("no final answer to %s" % method)

    def _answer_request(self, request):
        """A request from the server inside the dialog (a BYE): 200 OK."""
        headers = [(name, value) for name, value in request.headers
                   if name.lower() in ("via", "from", "to", "call-id", "cseq")]
        self._send(framing.encode_text("SIP/2.0 200 OK", headers + [("Content-Length", "0")]))
        if request.start_line.startswith("BYE "):
            self.to_tag = None

    def _ack(self, response, branch=None):
        to = response.header("To", "")
        if ";tag=" in to:
            self.to_tag = to.split(";tag=", 1)[1].split(";")[0]
        contact = response.header("Contact") or response.header("m")
        if contact and "<" in contact:
            self.remote_target = contact.split("<", 1)[1].split(">", 1)[0]
        # An ACK of a 2xx is a transaction of its own (new branch) with the
        # INVITE's CSeq number.
        cseq = int(response.header("CSeq", "1").split()[0])
        self._send(self._request("ACK", cseq, branch or "z9hG4bK" + _token()))

    def invite(self, sdp):
        """INVITE with an SDP offer; ACKs the final answer; returns (code,
        answer SDP text)."""
        code, response, branch = self._transaction("INVITE", sdp, "application/sdp")
        self._ack(response, None if code < 300 else branch)
        if code >= 300:
            return code, ""
        self.answer = response.body
        return code, response.body

    def wait_request(self, method, timeout):
        """The next request of that method from the server (a BYE that
        ends the call), answered with 200 OK; None when none came in time."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            message = self._receive(left) if left > 0 else None
            if message is None:
                return None
            if message.start_line.startswith("SIP/2.0 "):
                continue
            self._answer_request(message)
            if message.start_line.startswith(method + " "):
                return message

    def bye(self):
        if not self.to_tag:
            return 0
        code, _, _ = self._transaction("BYE")
        self.to_tag = None
        return code

    def close(self):
        self.sock.close()


class V2Resource:
    """A synthesizer ("speechsynth") or recognizer ("speechrecog") reached
    by a SIP call that offers one MRCPv2 control channel, then MRCP/2.0 on
    the TCP port of the answer."""

    version = 2

    def __init__(self, host, sip_port, resource, rtp_socket=None, padded=True, timeout=10.0, log=None):
        self.resource = resource
        self.padded = padded
        self.timeout = timeout
        self.log = log
        self._own_rtp = rtp_socket is None
        self.rtp_socket = rtp_socket or rtp.udp_socket()
        self.sip = SipDialog(host, sip_port, timeout=timeout, log=log)
        self.channel = None
        self.sock = None
        self.media_target = None
        self.dtmf_type = 101
        self.reader = framing.Mrcp2Reader()
        self.inbox = _Inbox(self._read_some)
        self.next_id = 1
        self.answer = None

    def setup(self):
        """INVITE, ACK and the TCP connection; returns the SIP status code."""
        offer = framing.mrcp2_offer("127.0.0.1", self.resource, self.rtp_socket.getsockname()[1], self.dtmf_type)
        code, answer = self.sip.invite(offer)
        if code != 200:
            return code
        sdp = framing.Sdp(answer)
        self.answer = sdp
        control = sdp.find("application")
        audio = sdp.find("audio")
        if control is None or control["port"] == 0:
            raise ProtocolError("answer names no MRCPv2 control channel:\n" + answer)
        self.channel = sdp.attribute(control, "channel")
        if audio and audio["port"]:
            self.media_target = (sdp.address_of(audio) or "127.0.0.1", audio["port"])
        self.sock = socket.create_connection((sdp.address_of(control) or "127.0.0.1", control["port"]), self.timeout)
        return code

    def _read_some(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return []
        if not data:
            raise ProtocolError("server closed the control connection")
        messages = self.reader.feed(data)
        now = time.monotonic()
        for message in messages:
            message.received_at = now
        if self.log:
            for message in messages:
                self.log("<<< " + message.start_line + "\n" + framing.encode_text("", message.headers, message.body))
        return messages

    def send_text(self, text):
        if self.log:
            self.log(">>> " + text)
        self.sock.sendall(text.encode("latin-1"))

    def request(self, method, headers=(), body="", request_id=None):
        """One MRCP request; returns the response with its request id."""
        if request_id is None:
            request_id = self.next_id
            self.next_id += 1
        self.send_text(framing.mrcp2_request(method, request_id, self.channel, headers, body, self.padded))
        response = self.inbox.take(lambda m: m.kind == "response" and m.request_id == request_id, self.timeout)
        if response is None:
            raise ProtocolError("no response to %s %d" % (method, request_id))
        return response

    def wait_event(self, names, timeout):
        if isinstance(names, str):
            names = (names,)
        return self.inbox.take(lambda m: m.kind == "event" and m.name in names, timeout)

    def close(self):
        """BYE; returns its status code."""
        if self.sock:
            self.sock.close()
            self.sock = None
        try:
            return self.sip.bye()
        finally:
            self.sip.close()
            if self._own_rtp:
                self.rtp_socket.close()


# ---- Operations on either kind -----------------------------------------------

START_OF_INPUT = ("START-OF-SPEECH", "START-OF-INPUT")


def speak(resource, text, content_type="text/plain", headers=()):
    return resource.request("SPEAK", list(headers) + [("Content-Type", content_type)], text)


def define_grammar(resource, grammar, content_id, content_type="application/srgs+xml"):
    return resource.request("DEFINE-GRAMMAR", [("Content-Type", content_type), ("Content-Id", content_id)], grammar)


def recognize(resource, grammar_ids, headers=()):
    """RECOGNIZE naming defined grammars by their session: URIs."""
    body = "".join("session:%s\r\n" % grammar_id for grammar_id in grammar_ids)
    return resource.request("RECOGNIZE", list(headers) + [("Content-Type", "text/uri-list")], body)
