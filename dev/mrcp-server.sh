#!/usr/bin/env bash
# Builds the suite (optimised) when needed and runs the MRCP speech-server
# simulator mrcp in a scratch folder (build/release/mrcp-server) until it is
# interrupted (Ctrl-C, SIGINT or SIGTERM end it cleanly).
#   dev/mrcp-server.sh [--port N] [--sip-port M] [--engines test|real]
#     --port N        MRCP v1 (RTSP) on 127.0.0.1:N (default 5566)
#     --sip-port M    MRCP v2 through SIP on 127.0.0.1:M (default 5070)
#     --engines       test (default): the test engines testtone/testgrammar;
#                     real: flite and pocketsphinx (libtts_flite/libasr_sphinx)
# RTP ports come from free blocks. VESK_BIN=<folder> (or MRCP_BUILD=<build
# folder>) uses the programs there instead of building build/release.
set -uo pipefail
vesk_name=mrcp-server
# shellcheck source=lib/engine.sh
source "$(dirname "$0")/lib/engine.sh"
usage() {
    cat <<'EOF'
Usage: dev/mrcp-server.sh [--port N] [--sip-port M] [--engines test|real]

Runs the MRCP speech-server simulator on 127.0.0.1 until Ctrl-C: MRCP version 1
(RTSP) on port N (5566) and version 2 through SIP on port M (5070), with the
test engines (test) or Flite and PocketSphinx (real). RTP ports come from free
blocks. It builds what it needs first (build/release); VESK_BIN=<folder> uses
the programs there instead.
EOF
}
port=5566
sip_port=5070
engines=test
while [ $# -gt 0 ]; do
    case "$1" in
        -h | --help) usage; exit 0 ;;
        --port) vesk_need "$1" $#; vesk_port "$1" "$2"; port="$2"; shift 2 ;;
        --sip-port) vesk_need "$1" $#; vesk_port "$1" "$2"; sip_port="$2"; shift 2 ;;
        --engines) vesk_need "$1" $#; engines="$2"; shift 2 ;;
        *) vesk_usage_error "unknown option '$1' (see --help)" ;;
    esac
done
case "$engines" in
    test) tts=testtone; asr=testgrammar ;;
    real) tts=flite; asr=sphinx ;;
    *) vesk_usage_error "--engines is test or real, not '$engines'" ;;
esac
[ "$port" != "$sip_port" ] || vesk_usage_error "--port and --sip-port must differ"
[ -n "${MRCP_BUILD:-}" ] && export VESK_BIN="$MRCP_BUILD/bin"
vesk_build mrcp callwire mediawire "tts_$tts" "asr_$asr"
work="${VESK_WORK:-$vesk_root/build/release/mrcp-server}"
# RTP ports of each process: a free block (8 channels a resource).
v1_rtp=$(vesk_free_port rtp 40)
v2_rtp=$(vesk_free_port rtp 40)
# One process per protocol version: v1 (RTSP) on the port, v2 through SIP.
config() {  # version, folder, SIP port, port bases
    mkdir -p "$2"
    cat >"$2/class.xml" <<XML
<ClassConfig><Configuration Name="mrcp">
  <Environment MrcpVersion="$1" Port="$port" LocalIpAddress="127.0.0.1" TtsTechnology="$tts" AsrTechnology="$asr"
               TtsChannels="8" AsrChannels="8" RecognizeRtpPortBase="$4" SpeakRtpPortBase="$4" AppPortRange="$5"/>
  <Log NumberOfFiles="3"/>
  <Rtp Streamers="1" LowMark="10" HighMark="20" ExpectedDtmfPayload="101"/>
  <Sip Middleman="true" ViaIp="127.0.0.1" $3/>
  <Services><Lines Instance="mrcp" CallControl="callwire" Media="mediawire"/></Services>
</Configuration></ClassConfig>
XML
}
config 1 "$work/v1" "" "$v1_rtp" 46000
config 2 "$work/v2" "UdpPort=\"$sip_port\"" "$v2_rtp" 46100
echo "--- mrcp: v1 on 127.0.0.1:$port, v2 (SIP) on 127.0.0.1:$sip_port, $engines engines, RTP ports from $v1_rtp and $v2_rtp; logs in $work/v1/logs, $work/v2/logs ---"
bin="$vesk_bin/mrcp"
# Each program's lines as they come, but its last: one line for both when
# they have ended.
(cd "$work/v1" && exec "$bin" mrcp </dev/null > >(grep --line-buffered -vx 'mrcp: exited')) &
v1=$!
(cd "$work/v2" && exec "$bin" mrcp </dev/null > >(grep --line-buffered -vx 'mrcp: exited')) &
v2=$!
stop() { kill -TERM "$v1" "$v2" 2>/dev/null || true; }
trap stop INT TERM
# A signal ends a wait; each program is waited for until it has ended.
codes=()
for pid in "$v1" "$v2"; do
    last=0
    while kill -0 "$pid" 2>/dev/null; do
        wait "$pid"
        last=$?
    done
    # Not yet reaped when the last wait was ended by a signal: its code now.
    wait "$pid" 2>/dev/null
    code=$?
    [ "$code" = 127 ] && code=$last
    codes+=("$code")
done
if [ "${codes[0]}" = 0 ] && [ "${codes[1]}" = 0 ]; then
    echo "mrcp: exited"
else
    echo "$vesk_name: the simulators ended with ${codes[0]} (v1) and ${codes[1]} (v2); logs in $work/v1/logs, $work/v2/logs" >&2
    exit 1
fi
