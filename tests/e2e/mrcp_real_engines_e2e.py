#!/usr/bin/env python3
"""End to end: the mrcp program with the Flite and PocketSphinx engines,
driven over MRCPv1 by the Python test client. Speech made by the flite
program (and by the server's own Flite engine) is streamed as RTP to the
recognizer and must come back as the right NLSML input.

Usage: mrcp_real_engines_e2e.py BINDIR
"""

import os
import re
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

from mrcp_client import framing, rtp  # noqa: E402
from mrcp_client import session as mrcp  # noqa: E402

BIN = None
CONFIG = """<ClassConfig><Configuration Name="mrcp">
  <Environment Port="0" LocalIpAddress="127.0.0.1" TtsTechnology="flite" AsrTechnology="sphinx"
               TtsChannels="1" AsrChannels="8" RecognizeRtpPortBase="0"/>
  <Rtp Streamers="1" ExpectedDtmfPayload="101"/>
  <Sip Middleman="true" ViaIp="127.0.0.1"/>
  <Services><Lines Instance="mrcp" CallControl="callwire" Media="mediawire"/></Services>
</Configuration></ClassConfig>
"""
GRAMMAR = """<?xml version="1.0"?>
<grammar xmlns="http://www.w3.org/2001/06/grammar" version="1.0" root="main">
  <rule id="main">
    <one-of>
      <item>yes</item>
      <item>operator</item>
      <item>sales</item>
      <item><ruleref uri="#digit"/> <ruleref uri="#digit"/></item>
    </one-of>
  </rule>
  <rule id="digit"><one-of><item>three</item><item>five</item><item>seven</item></one-of></rule>
</grammar>
"""


class Server:
    """The mrcp program in a scratch folder, until stop()."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="mrcp-real-")
        with open(os.path.join(self.folder, "class.xml"), "w") as config:
            config.write(CONFIG)
        environment = dict(os.environ, VESK_SPHINX_DECODERS="2")
        self.process = subprocess.Popen([os.path.join(BIN, "mrcp"), "mrcp"], cwd=self.folder, env=environment,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.port = None
        for line in self.process.stdout:
            found = re.search(r"listening on port (\d+)", line)
            if found:
                self.port = int(found.group(1))
            if "ready" in line:
                break

    def stop(self):
        """Ends the program by its console; its exit code."""
        self.process.stdin.write("exit\n")
        self.process.stdin.flush()
        self.process.stdout.read()
        try:
            return self.process.wait(timeout=60)
        finally:
            if self.process.poll() is None:
                self.process.kill()


def flite_speech(folder, text):
    """What the flite program says, as 8 kHz u-law, the way a caller's
    phone would send it."""
    name = os.path.join(folder, re.sub(r"\W", "_", text))
    subprocess.run(["flite", "-voice", "slt", "-t", text, "-o", name + ".wav"], check=True)
    subprocess.run(["sox", name + ".wav", "-r", "8000", "-c", "1", "-e", "u-law", "-t", "raw", name + ".ul"],
                   check=True)
    with open(name + ".ul", "rb") as audio:
        return audio.read()


class Recognition:
    """One recognition on its own connection and session: the events that
    came, in order, up to RECOGNITION-COMPLETE."""

    def __init__(self, port, media, headers=()):
        self.port = port
        self.media = media
        self.headers = list(headers)
        self.events = []
        self.failure = None
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        connection = mrcp.RtspConnection("127.0.0.1", self.port, timeout=30)
        sender = None
        try:
            resource = mrcp.V1Resource(connection, "recognizer")
            if resource.setup() != 200:
                raise AssertionError("recognizer SETUP refused")
            response = mrcp.define_grammar(resource, GRAMMAR, "menu")
            if response.status != 200 or not response.completion_cause().startswith("000"):
                raise AssertionError("DEFINE-GRAMMAR: %r" % response)
            response = mrcp.recognize(resource, ["menu"], self.headers)
            if (response.status, response.state) != (200, "IN-PROGRESS"):
                raise AssertionError("RECOGNIZE: %r" % response)
            sender = rtp.Sender(resource.rtp_socket, resource.media_target, resource.dtmf_type)
            sender.play_in_thread(self.media)
            while True:
                event = resource.wait_event(("START-OF-SPEECH", "RECOGNITION-COMPLETE"), 30)
                if event is None:
                    raise AssertionError("no RECOGNITION-COMPLETE; events %r" % self.events)
                self.events.append(event)
                if event.name == "RECOGNITION-COMPLETE":
                    break
            sender.stop()
            resource.close()
        except Exception as error:  # noqa: BLE001 - reported by the test
            self.failure = error
        finally:
            if sender:
                sender.stop()
            connection.close()

    def result(self, test):
        self.thread.join(60)
        test.assertFalse(self.thread.is_alive(), "recognition still running")
        if self.failure:
            raise self.failure
        return self.events


def speech(audio):
    return rtp.Media().silence(200).audio(audio).silence(1200)


class RealEnginesEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.audio = {}

    @classmethod
    def tearDownClass(cls):
        cls.exit_code = cls.server.stop()

    def test_speech_silence_and_digits_on_concurrent_sessions(self):
        self.assertIsNotNone(self.server.port, "the server did not start")
        said = ["yes", "operator", "sales", "three five"]
        cases = [(word, speech(flite_speech(self.server.folder, word)), ()) for word in said]
        cases.append(("<silence>", rtp.Media().silence(2000), [("No-Input-Timeout", "1000")]))
        cases.append(("<digit>", rtp.Media().silence(200).digit("5", 100).silence(500), ()))
        runs = [Recognition(self.server.port, media, headers) for _, media, headers in cases]
        for run in runs:
            run.thread.start()
        for (name, _, _), run in zip(cases, runs):
            with self.subTest(name):
                events = run.result(self)
                complete = events[-1]
                if name == "<silence>":
                    self.assertEqual(["RECOGNITION-COMPLETE"], [e.name for e in events])
                    self.assertEqual("002 no-input-timeout", complete.completion_cause())
                    continue
                if name == "<digit>":
                    self.assertEqual("000 success", complete.completion_cause())
                    self.assertEqual([("dtmf", "5")], framing.nlsml_inputs(complete.body))
                    continue
                self.assertEqual(["START-OF-SPEECH", "RECOGNITION-COMPLETE"], [e.name for e in events])
                self.assertEqual(events[0].request_id, complete.request_id)
                self.assertEqual("000 success", complete.completion_cause())
                self.assertEqual("application/x-nlsml", complete.header("Content-Type"))
                self.assertEqual([("speech", name)], framing.nlsml_inputs(complete.body))

    def test_a_word_missing_from_the_dictionary_fails_the_grammar(self):
        self.assertIsNotNone(self.server.port, "the server did not start")
        connection = mrcp.RtspConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            recognizer = mrcp.V1Resource(connection, "recognizer")
            self.assertEqual(200, recognizer.setup())
            response = mrcp.define_grammar(recognizer, "yes\nflurbotronic\n", "odd", "text/plain")
            self.assertEqual((200, "005 gram-comp-failure"), (response.status, response.completion_cause()))
            self.assertEqual(200, recognizer.close())
        finally:
            connection.close()

    def test_the_servers_own_flite_speech_fed_back(self):
        self.assertIsNotNone(self.server.port, "the server did not start")
        connection = mrcp.RtspConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            synthesizer = mrcp.V1Resource(connection, "synthesizer")
            self.assertEqual(200, synthesizer.setup())
            receiver = rtp.Receiver(synthesizer.rtp_socket)
            self.assertEqual(200, mrcp.speak(synthesizer, "Operator.").status)
            event = synthesizer.wait_event("SPEAK-COMPLETE", 30)
            self.assertEqual("000 normal", event.completion_cause())
            receiver.wait_quiet(0.3, 5)
            receiver.stop()
            self.assertEqual(0, receiver.summary()["lost"])
            self.assertEqual(200, synthesizer.close())
        finally:
            connection.close()
        run = Recognition(self.server.port, speech(bytes(receiver.audio)))
        run.thread.start()
        complete = run.result(self)[-1]
        self.assertEqual("000 success", complete.completion_cause())
        self.assertEqual([("speech", "operator")], framing.nlsml_inputs(complete.body))


def main():
    global BIN
    BIN = os.path.abspath(sys.argv.pop(1))
    result = unittest.main(exit=False, verbosity=2).result
    exit_code = getattr(RealEnginesEndToEnd, "exit_code", None)
    if exit_code != 0:
        print("the server ended with %r" % exit_code)
        return 1
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
