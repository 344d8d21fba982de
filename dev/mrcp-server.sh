#!/usr/bin/env bash
# Builds the suite (optimised) when needed and runs the MRCP speech-server
# simulator mrcp in a scratch folder (build/release/mrcp-server) until it is
# interrupted (Ctrl-C, SIGINT or SIGTERM end it cleanly).
#   dev/mrcp-server.sh [--port N] [--sip-port M] [--engines test|real]
#     --port N        MRCP v1 (RTSP) on 127.0.0.1:N (default 5566)
#     --sip-port M    MRCP v2 through SIP on 127.0.0.1:M (default 5070)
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
build=${MRCP_BUILD:-build/release}  # another build folder may be named
if [ ! -x "$build/bin/mrcp" ]; then
    bash dev/deps.sh
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF -DVESK_BENCH=OFF
fi
cmake --build "$build" -j"$(nproc)" --target mrcp "tts_$tts" "asr_$asr"
work="$build/mrcp-server"
# One process per protocol version: v1 (RTSP) on the port, v2 through SIP.
config() {  # version, folder, SIP port, port bases
    mkdir -p "$2"
    cat >"$2/class.xml" <<XML
<ClassConfig><Configuration Name="mrcp">
  <Environment MrcpVersion="$1" Port="$port" LocalIpAddress="127.0.0.1" TtsTechnology="$tts" AsrTechnology="$asr"
               TtsChannels="8" AsrChannels="8" RecognizeRtpPortBase="$4" SpeakRtpPortBase="$4" AppPortRange="$5"/>
  <Rtp Streamers="1" LowMark="10" HighMark="20" ExpectedDtmfPayload="101"/>
  <Sip Middleman="true" ViaIp="127.0.0.1" $3/>
  <Services><Lines Instance="mrcp" CallControl="callwire" Media="mediawire"/></Services>
</Configuration></ClassConfig>
XML
}
config 1 "$work/v1" "" 41000 46000
config 2 "$work/v2" "UdpPort=\"$sip_port\"" 44000 46100
echo "--- mrcp: v1 on 127.0.0.1:$port, v2 (SIP) on 127.0.0.1:$sip_port, $engines engines; logs in $work/v1/logs, $work/v2/logs ---"
bin="$(pwd)/$build/bin/mrcp"
(cd "$work/v1" && exec "$bin" mrcp </dev/null) &
v1=$!
(cd "$work/v2" && exec "$bin" mrcp </dev/null) &
v2=$!
stop() { kill -TERM "$v1" "$v2" 2>/dev/null || true; }
trap stop INT TERM
wait "$v1" "$v2" || true
