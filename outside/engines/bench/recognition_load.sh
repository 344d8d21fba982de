#!/usr/bin/env bash
# Recognition load on the real engines: the mrcp program with Flite and
# PocketSphinx, and N MRCPv1 recognizer sessions of the Python client that
# each recognise flite's "operator" in a loop. Prints the client's figures:
# recognitions, how many gave "operator", and the time from the last voiced
# RTP packet to RECOGNITION-COMPLETE (p50, p99, max; it includes the
# recogniser's 500 ms Speech-Complete-Timeout).
#   outside/engines/bench/recognition_load.sh BINDIR [sessions] [seconds] [decoders]
set -euo pipefail
bin=$(cd "$1" && pwd)
sessions=${2:-8}
seconds=${3:-20}
decoders=${4:-2}
here=$(cd "$(dirname "$0")" && pwd)
client="$here/../../../tests/support/mrcp_client"
work=$(mktemp -d /tmp/recognition-load-XXXXXX)
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
cd "$work"
cat >class.xml <<XML
<ClassConfig><Configuration Name="mrcp">
  <Environment Port="0" LocalIpAddress="127.0.0.1" TtsTechnology="flite" AsrTechnology="sphinx"
               TtsChannels="1" AsrChannels="$sessions" RecognizeRtpPortBase="0"/>
  <Rtp Streamers="2" ExpectedDtmfPayload="101"/>
  <Sip Middleman="true" ViaIp="127.0.0.1"/>
  <Services><Lines Instance="mrcp" CallControl="callwire" Media="mediawire"/></Services>
</Configuration></ClassConfig>
XML
cat >grammar.xml <<'XML'
<?xml version="1.0"?>
<grammar xmlns="http://www.w3.org/2001/06/grammar" version="1.0" root="main">
  <rule id="main"><one-of><item>yes</item><item>operator</item><item>sales</item><item>three five</item></one-of></rule>
</grammar>
XML
flite -voice slt -t operator -o operator.wav
sox operator.wav -r 8000 -c 1 -e u-law -t raw operator.ul
mkfifo console
VESK_SPHINX_DECODERS=$decoders "$bin/mrcp" mrcp <console >server.txt 2>&1 &
server=$!
exec 3>console
for _ in $(seq 100); do
    grep -q "ready" server.txt && break
    sleep 0.1
done
port=$(grep -o "listening on port [0-9]*" server.txt | grep -o "[0-9]*$")
echo "mrcp on port $port, $sessions sessions, $decoders decoders, $seconds s"
python3 -B "$client" load --v1 "127.0.0.1:$port" --sessions "$sessions" --seconds "$seconds" \
    --recognize operator.ul --grammar grammar.xml --expect operator
echo exit >&3
exec 3>&-
wait "$server"
