#!/usr/bin/env bash
# Builds the suite (optimised) when needed and runs the MRCP speech-server
# simulator mrcp in a scratch folder (build/release/mrcp-server) until it is
# interrupted (Ctrl-C, SIGINT or SIGTERM end it cleanly).
#   dev/mrcp-server.sh [--port N] [--sip-port M] [--engines test|real]
#     --port N        MRCP v1 (RTSP) on 127.0.0.1:N (default 5566)
#     --sip-port M    MRCP v2 through SIP on M (default 5070; v2 is not built yet)
#     --engines       test (default): the test engines testtone/testgrammar;
#                     real: flite and pocketsphinx (libtts_flite/libasr_sphinx)
set -euo pipefail
cd "$(dirname "$0")/.."
port=5566
sip_port=5070
engines=test
while [ $# -gt 0 ]; do
    case "$1" in
        --port) port="$2"; shift 2 ;;
        --sip-port) sip_port="$2"; shift 2 ;;
        --engines) engines="$2"; shift 2 ;;
        *) echo "usage: $0 [--port N] [--sip-port M] [--engines test|real]" >&2; exit 2 ;;
    esac
done
case "$engines" in
    test) tts=testtone; asr=testgrammar ;;
    real) tts=flite; asr=sphinx ;;
    *) echo "--engines is test or real" >&2; exit 2 ;;
esac
build=build/release
if [ ! -x "$build/bin/mrcp" ]; then
    bash dev/deps.sh
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF -DVESK_BENCH=ON
fi
cmake --build "$build" -j"$(nproc)" --target mrcp libtts_${tts}.so libasr_${asr}.so 2>/dev/null ||
    cmake --build "$build" -j"$(nproc)" --target mrcp
work="$build/mrcp-server"
mkdir -p "$work"
cat >"$work/class.xml" <<XML
<ClassConfig><Configuration Name="mrcp">
  <Environment Port="$port" LocalIpAddress="127.0.0.1" TtsTechnology="$tts" AsrTechnology="$asr"
               TtsChannels="8" AsrChannels="8" RecognizeRtpPortBase="41000" SipPort="$sip_port"/>
  <Rtp Streamers="1" LowMark="10" HighMark="20" ExpectedDtmfPayload="101"/>
  <Sip Middleman="true" ViaIp="127.0.0.1"/>
  <Services><Lines Instance="mrcp" CallControl="callwire" Media="mediawire"/></Services>
</Configuration></ClassConfig>
XML
cd "$work"
echo "--- mrcp in $work (logs in $work/logs) ---"
exec ../bin/mrcp mrcp
