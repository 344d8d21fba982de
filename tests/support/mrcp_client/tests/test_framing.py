"""The client's framing: RTSP and MRCPv2 stream cutting, MRCP start lines,
message lengths, SDP, NLSML and RTP packets."""

import struct
import unittest

from mrcp_client import framing, rtp

SPEAK_REPLY = (b"RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 1-2-3_4\r\nContent-Type: application/mrcp\r\n"
               b"Content-Length: 30\r\n\r\nMRCP/1.0 7 200 IN-PROGRESS\r\n\r\n")
TEARDOWN_REPLY = b"RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 1-2-3_4\r\n\r\n"


class StreamReaderTest(unittest.TestCase):
    def test_every_split_of_two_messages_gives_both_in_order(self):
        stream = SPEAK_REPLY + TEARDOWN_REPLY
        for cut in range(len(stream) + 1):
            reader = framing.StreamReader()
            messages = reader.feed(stream[:cut]) + reader.feed(stream[cut:])
            self.assertEqual(["3", "4"], [m.header("cseq") for m in messages], cut)
            self.assertEqual("MRCP/1.0 7 200 IN-PROGRESS\r\n\r\n", messages[0].body)
            self.assertEqual("", messages[1].body)
            self.assertEqual(0, reader.pending())

    def test_content_length_anywhere_and_a_body_holding_an_empty_line(self):
        body = b"SPEAK 1 MRCP/1.0\r\nContent-Length: 5\r\n\r\nhello"
        stream = (b"ANNOUNCE rtsp://h/synthesizer RTSP/1.0\r\nContent-Length: %d\r\nCSeq: 9\r\n\r\n"
                  % len(body)) + body
        [message] = framing.StreamReader().feed(stream)
        self.assertEqual(body.decode(), message.body)
        self.assertEqual("9", message.header("CSeQ"))

    def test_refuses_a_stream_past_its_limit(self):
        reader = framing.StreamReader(limit=100)
        with self.assertRaises(ValueError):
            reader.feed(b"RTSP/1.0 200 OK\r\nContent-Length: 500\r\n\r\n" + b"x" * 100)


class Mrcp1Test(unittest.TestCase):
    def test_start_lines(self):
        cases = [
            ("MRCP/1.0 7 200 IN-PROGRESS\r\n\r\n", ("response", "", 7, 200, "IN-PROGRESS")),
            ("SPEAK-COMPLETE 7 COMPLETE MRCP/1.0\r\nCompletion-Cause:000 normal\r\n\r\n",
             ("event", "SPEAK-COMPLETE", 7, 0, "COMPLETE")),
            ("\r\nSPEAK 12 MRCP/1.0\r\n\r\n", ("request", "SPEAK", 12, 0, "")),
        ]
        for text, expected in cases:
            message = framing.parse_mrcp1(text)
            self.assertEqual(expected, (message.kind, message.name, message.request_id, message.status,
                                        message.state), text)
        self.assertEqual("000 normal", framing.parse_mrcp1(cases[1][0]).completion_cause())
        with self.assertRaises(ValueError):
            framing.parse_mrcp1("SPEAKER 12 MRCP/1.1\r\n\r\n")

    def test_recognition_result_body_by_its_content_length(self):
        result = "<result/>"
        text = ("RECOGNITION-COMPLETE 4 COMPLETE MRCP/1.0\r\nCompletion-Cause: 000 success\r\n"
                "Content-Type:application/x-nlsml\r\nContent-Length: %d\r\n\r\n%s\r\n" % (len(result) + 2, result))
        message = framing.parse_mrcp1(text)
        self.assertEqual(result + "\r\n", message.body)
        self.assertEqual("application/x-nlsml", message.header("content-type"))

    def test_request_has_its_body_length(self):
        text = framing.mrcp1_request("SPEAK", 3, [("Content-Type", "text/plain")], "héllo")
        self.assertTrue(text.startswith("SPEAK 3 MRCP/1.0\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n"))


class Mrcp2Test(unittest.TestCase):
    def test_length_field_counts_the_whole_message(self):
        # Bodies around the sizes where the unpadded field gains a digit.
        for size in list(range(0, 20)) + list(range(40, 70)) + list(range(930, 960)):
            for padded in (True, False):
                text = framing.mrcp2_request("SPEAK", 1, "32AECB23433801@speechsynth", [], "x" * size, padded)
                field = text.split(" ")[1]
                self.assertEqual(len(text), int(field), (size, padded))
                self.assertEqual(10 if padded else len(str(len(text))), len(field), (size, padded))

    def test_reader_cuts_by_message_length_in_any_split(self):
        first = framing.mrcp2_encode("543257 200 IN-PROGRESS\r\nChannel-Identifier: 1@speechsynth\r\n\r\n")
        second = framing.mrcp2_encode("SPEAK-COMPLETE 543257 COMPLETE\r\nChannel-Identifier: 1@speechsynth\r\n"
                                      "Completion-Cause:000 normal\r\n\r\n", padded=False)
        stream = (first + second).encode()
        for cut in range(len(stream) + 1):
            reader = framing.Mrcp2Reader()
            messages = reader.feed(stream[:cut]) + reader.feed(stream[cut:])
            self.assertEqual([("response", "", 543257, 200, "IN-PROGRESS"),
                              ("event", "SPEAK-COMPLETE", 543257, 0, "COMPLETE")],
                             [(m.kind, m.name, m.request_id, m.status, m.state) for m in messages], cut)
        self.assertEqual("000 normal", messages[1].completion_cause())

    def test_request_line_and_garbage(self):
        message = framing.parse_mrcp2("MRCP/2.0 0000000123 STOP 7\r\nChannel-Identifier: a@b\r\n\r\n")
        self.assertEqual(("request", "STOP", 7), (message.kind, message.name, message.request_id))
        with self.assertRaises(ValueError):
            framing.Mrcp2Reader().feed(b"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n" + b"x" * 40)


class SdpAndNlsmlTest(unittest.TestCase):
    ANSWER = ("v=0\r\no=client_user 1 2 IN IP4 10.0.0.5\r\ns=x\r\nm=application 46003 TCP/MRCPv2\r\n"
              "c=IN IP4 10.0.0.5\r\na=setup:passive\r\na=channel:1234@speechsynth\r\n"
              "m=audio 32348 RTP/AVP 0 96\r\nc=IN IP4 10.0.0.6\r\na=recvonly\r\n")

    def test_answer_gives_control_port_channel_and_audio(self):
        sdp = framing.Sdp(self.ANSWER)
        control, audio = sdp.find("application"), sdp.find("audio")
        self.assertEqual((46003, "TCP/MRCPv2", "10.0.0.5"),
                         (control["port"], control["proto"], sdp.address_of(control)))
        self.assertEqual("1234@speechsynth", sdp.attribute(control, "channel"))
        self.assertEqual((32348, ["0", "96"], "10.0.0.6"), (audio["port"], audio["formats"], sdp.address_of(audio)))

    def test_offer_names_the_resource_and_audio(self):
        sdp = framing.Sdp(framing.mrcp2_offer("127.0.0.1", "speechrecog", 5000))
        control = sdp.find("application")
        self.assertEqual((9, "TCP/MRCPv2"), (control["port"], control["proto"]))
        self.assertEqual("speechrecog", sdp.attribute(control, "resource"))
        self.assertEqual("sendonly", [a for a, _ in sdp.find("audio")["attributes"]][-2])

    def test_nlsml_inputs(self):
        cases = [
            ('<?xml version="1.0"?><result grammar="session:g1"><interpretation confidence="90"><instance>'
             'operator</instance><input mode="speech"> operator </input></interpretation></result>',
             [("speech", "operator")]),
            ('<result xmlns="urn:ietf:params:xml:ns:mrcpv2"><interpretation><input mode="dtmf">5</input>'
             '</interpretation></result>', [("dtmf", "5")]),
            ("<result><interpretation><instance/><input><nomatch/></input></interpretation></result>",
             [("", "nomatch")]),
            ("", []),
        ]
        for text, expected in cases:
            self.assertEqual(expected, framing.nlsml_inputs(text), text)


class RtpTest(unittest.TestCase):
    def test_packet_round_trip_and_rfc4733_payload(self):
        datagram = rtp.pack(0, 65535, 160, 0x11223344, b"\xff" * 160, marker=True)
        self.assertEqual((0, True, 65535, 160, 0x11223344, b"\xff" * 160), rtp.unpack(datagram))
        self.assertIsNone(rtp.unpack(b"\x40" + b"\x00" * 20))
        # Digit 9 ending after 1600 samples at volume 10 (RFC 4733 figure 1 layout).
        self.assertEqual(bytes([9, 0x8A]) + struct.pack("!H", 1600), rtp.dtmf_payload("9", True, 1600))
        self.assertEqual(("#", True, 1600), rtp.parse_dtmf(rtp.dtmf_payload("#", True, 1600)))

    def test_sender_to_receiver_over_loopback(self):
        out_socket, in_socket = rtp.udp_socket(), rtp.udp_socket()
        try:
            receiver = rtp.Receiver(in_socket, dtmf_types=(101,))
            audio = bytes(range(256)) * 2  # 512 bytes: three full packets and one padded
            sender = rtp.Sender(out_socket, in_socket.getsockname())
            sender.play(rtp.Media().audio(audio).digit("5", 60).silence(20))
            self.assertTrue(receiver.wait_packets(sender.packets, 5.0))
            receiver.stop()
            summary = receiver.summary()
            self.assertEqual(audio + b"\xff" * (640 - 512 + 160), bytes(receiver.audio))
            self.assertEqual("5", summary["digits"])
            self.assertEqual(0, summary["lost"])
            self.assertEqual(4 + 3 + 3 + 1, summary["packets"])
            self.assertEqual([0, 101], summary["payload_types"])
        finally:
            out_socket.close()
            in_socket.close()

    def test_receiver_counts_lost_packets(self):
        out_socket, in_socket = rtp.udp_socket(), rtp.udp_socket()
        try:
            receiver = rtp.Receiver(in_socket)
            for sequence in (10, 11, 14, 15):
                out_socket.sendto(rtp.pack(0, sequence, sequence * 160, 1, b"\xff" * 160), in_socket.getsockname())
            self.assertTrue(receiver.wait_packets(4, 5.0))
            receiver.stop()
            self.assertEqual(2, receiver.summary()["lost"])
        finally:
            out_socket.close()
            in_socket.close()


if __name__ == "__main__":
    unittest.main()
