"""The client's sessions against scripted loopback peers: an RTSP server
for version 1, a SIP user agent server with an MRCPv2 listener for
version 2. The peers check what the client sends and answer as a server
would."""

import socket
import threading
import unittest

from mrcp_client import framing
from mrcp_client import session as mrcp


class Peer(threading.Thread):
    """Runs a script function in a thread; failures are kept for the test."""

    def __init__(self, script):
        super().__init__(daemon=True)
        self.script = script
        self.failure = None

    def run(self):
        try:
            self.script()
        except Exception as error:  # noqa: BLE001 - reported by the test
            self.failure = error

    def finish(self, test):
        self.join(10)
        test.assertFalse(self.is_alive(), "peer still running")
        if self.failure:
            raise self.failure


def read_messages(sock, reader, count):
    messages = []
    while len(messages) < count:
        data = sock.recv(65536)
        if not data:
            raise AssertionError("client closed early")
        messages += reader.feed(data)
    return messages


class V1SessionTest(unittest.TestCase):
    def test_setup_speak_event_answer_and_teardown(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        seen = {}

        def server():
            conn, _ = listener.accept()
            reader = framing.StreamReader()
            [setup] = read_messages(conn, reader, 1)
            seen["setup"] = setup
            reply = ("RTSP/1.0 200 OK\r\nCSeq: %s\r\nSession: 11-22-33_0\r\nTransport: RTP/AVP;unicast;"
                     "client_port=%s\r\nContent-Length: 0\r\n\r\n" % (setup.header("CSeq"), "1-2"))
            conn.sendall(reply.encode())
            [announce] = read_messages(conn, reader, 1)
            seen["announce"] = announce
            mrcp_reply = "MRCP/1.0 1 200 IN-PROGRESS\r\n\r\n"
            conn.sendall(framing.encode_text("RTSP/1.0 200 OK", [("CSeq", announce.header("CSeq")),
                                                                 ("Session", "11-22-33_0")], mrcp_reply).encode())
            event = "SPEAK-COMPLETE 1 COMPLETE MRCP/1.0\r\nCompletion-Cause:000 normal\r\n\r\n"
            conn.sendall(framing.encode_text("ANNOUNCE rtsp://127.0.0.1:1/synthesizer RTSP/1.0",
                                             [("CSeq", "77"), ("Session", "11-22-33_0")], event).encode())
            seen["event-answer"], seen["teardown"] = read_messages(conn, reader, 2)
            conn.sendall(b"RTSP/1.0 200 OK\r\nCSeq: " + seen["teardown"].header("CSeq").encode() + b"\r\n\r\n")
            conn.close()

        peer = Peer(server)
        peer.start()
        connection = mrcp.RtspConnection("127.0.0.1", listener.getsockname()[1], timeout=5)
        resource = mrcp.V1Resource(connection, "synthesizer")
        self.assertEqual(200, resource.setup())
        self.assertEqual("11-22-33_0", resource.session)
        port = resource.rtp_socket.getsockname()[1]
        response = mrcp.speak(resource, "hello")
        self.assertEqual(("response", 1, 200, "IN-PROGRESS"),
                         (response.kind, response.request_id, response.status, response.state))
        event = resource.wait_event("SPEAK-COMPLETE", 5)
        self.assertEqual("000 normal", event.completion_cause())
        self.assertEqual(200, resource.close())
        peer.finish(self)
        connection.close()
        server_port = listener.getsockname()[1]
        listener.close()

        setup = seen["setup"]
        self.assertEqual("SETUP rtsp://127.0.0.1:%d/synthesizer RTSP/1.0" % server_port, setup.start_line)
        self.assertIn("client_port=%d-%d" % (port, port + 1), setup.header("Transport"))
        self.assertIn("c=IN IP4 127.0.0.1", setup.body)
        announce = seen["announce"]
        self.assertEqual("11-22-33_0", announce.header("Session"))
        self.assertEqual("application/mrcp", announce.header("Content-Type"))
        self.assertTrue(announce.body.startswith("SPEAK 1 MRCP/1.0\r\n"))
        self.assertTrue(announce.body.endswith("Content-Length: 5\r\n\r\nhello"))
        self.assertEqual(("RTSP/1.0 200 OK", "77"), (seen["event-answer"].start_line,
                                                     seen["event-answer"].header("CSeq")))
        self.assertTrue(seen["teardown"].start_line.startswith("TEARDOWN rtsp://"))
        self.assertEqual("11-22-33_0", seen["teardown"].header("Session"))


class V2SessionTest(unittest.TestCase):
    def test_invite_ack_mrcp_over_tcp_and_bye(self):
        sip = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sip.bind(("127.0.0.1", 0))
        control = socket.socket()
        control.bind(("127.0.0.1", 0))
        control.listen(1)
        seen = {}

        def parse(data):
            start_line, headers, body = framing.split_message(data.decode())
            return framing.Message(start_line, headers, body)

        def reply(request, code, source, body="", extra=()):
            headers = [(n, v) for n, v in request.headers if n.lower() in ("via", "from", "call-id", "cseq")]
            headers.append(("To", request.header("To") + ";tag=srv1"))
            headers += list(extra)
            headers.append(("Content-Length", str(len(body))))
            sip.sendto(framing.encode_text("SIP/2.0 %s" % code, headers, body).encode(), source)

        def server():
            # The first INVITE is dropped: the client must send it again.
            sip.recvfrom(65536)
            data, source = sip.recvfrom(65536)
            invite = parse(data)
            seen["invite"] = invite
            reply(invite, "100 Trying", source)
            answer = ("v=0\r\no=s 1 1 IN IP4 127.0.0.1\r\ns=-\r\nm=application %d TCP/MRCPv2\r\n"
                      "c=IN IP4 127.0.0.1\r\na=channel:99@speechrecog\r\nm=audio 41003 RTP/AVP 0 96\r\n"
                      "c=IN IP4 127.0.0.1\r\na=recvonly\r\n" % control.getsockname()[1])
            reply(invite, "200 OK", source, answer, [("Contact", "<sip:mrcp@127.0.0.1:%d>" % sip.getsockname()[1]),
                                                     ("Content-Type", "application/sdp")])
            seen["ack"] = parse(sip.recvfrom(65536)[0])
            conn, _ = control.accept()
            reader = framing.Mrcp2Reader()
            [request] = read_messages(conn, reader, 1)
            seen["request"] = request
            conn.sendall(framing.mrcp2_encode("%d 200 COMPLETE\r\nChannel-Identifier: 99@speechrecog\r\n"
                                              "Completion-Cause: 000 success\r\n\r\n" % request.request_id).encode())
            bye = parse(sip.recvfrom(65536)[0])
            seen["bye"] = bye
            reply(bye, "200 OK", source)
            conn.close()

        peer = Peer(server)
        peer.start()
        resource = mrcp.V2Resource("127.0.0.1", sip.getsockname()[1], "speechrecog", padded=False, timeout=5)
        self.assertEqual(200, resource.setup())
        self.assertEqual("99@speechrecog", resource.channel)
        rtp_port, sip_port = resource.rtp_socket.getsockname()[1], sip.getsockname()[1]
        self.assertEqual(("127.0.0.1", 41003), resource.media_target)
        response = mrcp.define_grammar(resource, "yes\nno\n", "g1", "text/plain")
        self.assertEqual((200, "COMPLETE", "000 success"),
                         (response.status, response.state, response.completion_cause()))
        self.assertEqual(200, resource.close())
        peer.finish(self)
        sip.close()
        control.close()

        invite = seen["invite"]
        offer = framing.Sdp(invite.body)
        self.assertEqual("speechrecog", offer.attribute(offer.find("application"), "resource"))
        self.assertEqual(rtp_port, offer.find("audio")["port"])
        self.assertTrue(invite.header("Via").startswith("SIP/2.0/UDP 127.0.0.1:"))
        self.assertIn(";branch=z9hG4bK", invite.header("Via"))
        ack = seen["ack"]
        self.assertEqual("ACK sip:mrcp@127.0.0.1:%d SIP/2.0" % sip_port, ack.start_line)
        self.assertEqual("1 ACK", ack.header("CSeq"))
        self.assertIn(";tag=srv1", ack.header("To"))
        request = seen["request"]
        self.assertEqual(("request", "DEFINE-GRAMMAR"), (request.kind, request.name))
        self.assertEqual("99@speechrecog", request.header("Channel-Identifier"))
        self.assertEqual("g1", request.header("Content-Id"))
        self.assertEqual("yes\nno\n", request.body)
        bye = seen["bye"]
        self.assertEqual(("2 BYE", invite.header("Call-ID")), (bye.header("CSeq"), bye.header("Call-ID")))


class SipRequestFromServerTest(unittest.TestCase):
    def test_a_bye_from_the_server_is_answered_and_ends_the_dialog(self):
        server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        server.bind(("127.0.0.1", 0))
        dialog = mrcp.SipDialog("127.0.0.1", server.getsockname()[1], timeout=5)
        try:
            dialog.to_tag = "srv1"
            bye = ("BYE sip:client@%s SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKx1\r\n"
                   "From: <sip:mrcp@127.0.0.1>;tag=srv1\r\nTo: <sip:client@%s>;tag=%s\r\nCall-ID: %s\r\n"
                   "CSeq: 5 BYE\r\nContent-Length: 0\r\n\r\n" % (dialog.local, server.getsockname()[1], dialog.local,
                                                                dialog.from_tag, dialog.call_id))
            server.sendto(b"SIP/2.0 200 OK\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n", dialog.sock.getsockname())
            server.sendto(bye.encode(), dialog.sock.getsockname())
            request = dialog.wait_request("BYE", 5)
            self.assertIsNotNone(request)
            server.settimeout(5)
            answer = framing.split_message(server.recv(65536).decode())
            self.assertEqual("SIP/2.0 200 OK", answer[0])
            headers = framing.Message("", answer[1])
            self.assertEqual(("5 BYE", dialog.call_id), (headers.header("CSeq"), headers.header("Call-ID")))
            self.assertEqual(0, dialog.bye(), "no BYE of our own once the server ended the call")
            self.assertIsNone(dialog.wait_request("BYE", 0.1))
        finally:
            dialog.close()
            server.close()


if __name__ == "__main__":
    unittest.main()
