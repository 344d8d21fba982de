#!/usr/bin/env bash
# The VoiceXML example: the MRCP simulator (speech), an HTTP server for the
# pages and wellhost with the configuration "vxi" of this folder (a call
# handler on SIP, the VoiceXML service, the speech service), each in a
# working folder of its own (build/voicexml-example, or VESK_WORK).
#
#   run.sh [--sip-port N] [--http-port N] [--mrcp-port N] [--rtp-base B] [--tts flite|testtone] [--background]
#   run.sh --stop
#
# In the foreground wellhost takes console lines from the terminal and
# prints its call events, until Ctrl-C (or "exit"); then everything stops.
# With --background everything runs detached (standard input /dev/null,
# output in the working folder) until "run.sh --stop". Builds what it needs
# first (build/release); VESK_BIN=<folder> uses the programs there instead.
set -uo pipefail
vesk_name=voicexml
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=../../../dev/lib/engine.sh
source "$here/../../../dev/lib/engine.sh"

usage() {
    cat <<'EOF'
Usage: docs/examples/voicexml/run.sh [--sip-port N] [--http-port N] [--mrcp-port N] [--rtp-base B]
                                     [--tts flite|testtone] [--background]
       docs/examples/voicexml/run.sh --stop

Runs the VoiceXML example: wellhost answers SIP calls on 127.0.0.1:N (5080)
with the page http://127.0.0.1:H/menu.vxml (H 8080, served from pages/ by
an HTTP server it starts), text prompts spoken by the MRCP simulator on
127.0.0.1:M (5566; --tts testtone: a tone instead of Flite's speech); the
calls' RTP ports are B + 2 x channel (24000, 8 channels).
Call it with: dev/sip-peer.sh call 127.0.0.1:N --digits 2
In the foreground it runs until Ctrl-C; with --background until --stop.
Files (logs, the HTTP server's requests in http.log) are in
build/voicexml-example, or VESK_WORK. VESK_BIN=<folder> uses the programs
there instead of building build/release.
EOF
}

sip_port=5080 http_port=8080 mrcp_port=5566 rtp_base=24000 tts=flite background=0 stop=0
while [ $# -gt 0 ]; do
    case "$1" in
        -h | --help) usage; exit 0 ;;
        --sip-port) vesk_need "$1" $#; vesk_port "$1" "$2"; sip_port="$2"; shift 2 ;;
        --http-port) vesk_need "$1" $#; vesk_port "$1" "$2"; http_port="$2"; shift 2 ;;
        --mrcp-port) vesk_need "$1" $#; vesk_port "$1" "$2"; mrcp_port="$2"; shift 2 ;;
        --rtp-base) vesk_need "$1" $#; vesk_uint "$1" "$2" 1024 65500; rtp_base="$2"; shift 2 ;;
        --tts)
            vesk_need "$1" $#
            case "$2" in flite | testtone) tts="$2" ;; *) vesk_usage_error "--tts is flite or testtone, not '$2'" ;; esac
            shift 2 ;;
        --background) background=1; shift ;;
        --stop) stop=1; shift ;;
        *) vesk_usage_error "unknown option '$1' (see --help)" ;;
    esac
done
work="${VESK_WORK:-$vesk_root/build/voicexml-example}"
pids="$work/pids"

# Stops the programs of a run (their ids in $pids), the last started
# first: SIGTERM, and each gets 30 s to end. Quiet when none runs.
stop_run() {
    [ -s "$pids" ] || return 0
    local pid i order=() left=()
    read -ra order <"$pids"
    for ((i = ${#order[@]} - 1; i >= 0; i--)); do left+=("${order[i]}"); done
    for pid in "${left[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 1 300); do
            kill -0 "$pid" 2>/dev/null || break
            vesk_nap 0.1
        done
        kill -0 "$pid" 2>/dev/null && { echo "$vesk_name: $pid did not end, killing it" >&2; kill -KILL "$pid"; }
    done
    rm -f "$pids"
}

if [ "$stop" = 1 ]; then
    [ -s "$pids" ] || { echo "$vesk_name: nothing runs in $work"; exit 0; }
    stop_run
    echo "$vesk_name: stopped (logs in $work)"
    exit 0
fi
[ "$sip_port" != "$http_port" ] && [ "$sip_port" != "$mrcp_port" ] && [ "$http_port" != "$mrcp_port" ] ||
    vesk_usage_error "the SIP, HTTP and MRCP ports must differ"
[ -s "$pids" ] && vesk_usage_error "the example already runs in $work (run.sh --stop ends it)"

vesk_build wellhost chanbridge scriptgate speechhub speechlane callwire mediawire mrcp "tts_$tts"
bin="$vesk_bin"
rm -rf "$work"
mkdir -p "$work/host" "$work/mrcp"
work="$(cd "$work" && pwd)"
pids="$work/pids"
# The configurations with the ports asked for; the pages as they are.
sed -e "s/UdpPort=\"5080\"/UdpPort=\"$sip_port\"/" -e "s/Port=\"5566\"/Port=\"$mrcp_port\"/" \
    -e "s|http://127.0.0.1:8080/|http://127.0.0.1:$http_port/|" -e "s/SpeakRtpPortBase=\"24000\"/SpeakRtpPortBase=\"$rtp_base\"/" \
    "$here/class.xml" >"$work/host/class.xml"
sed -e "s/Port=\"5566\"/Port=\"$mrcp_port\"/" -e "s/TtsTechnology=\"flite\"/TtsTechnology=\"$tts\"/" \
    "$here/mrcp/class.xml" >"$work/mrcp/class.xml"
cp "$bin/defaults.xml" "$work/host/"
cp -r "$here/pages" "$work/pages"

# started NAME PID: notes a program of the run.
started() { echo -n "$2 " >>"$pids"; }

# waits_for FILE TEXT SECONDS WHAT PID: the program wrote TEXT, else it is
# reported with the end of its output and the run stops.
waits_for() {
    local file="$1" text="$2" limit=$((SECONDS + $3)) what="$4" pid="$5"
    while ! grep -qF -- "$text" "$file" 2>/dev/null; do
        if ! kill -0 "$pid" 2>/dev/null || [ "$SECONDS" -ge "$limit" ]; then
            echo "$vesk_name: $what did not start; the end of $file:" >&2
            tail -n 20 "$file" >&2
            stop_run
            exit 1
        fi
        vesk_nap 0.1
    done
}

# The helpers run in sessions of their own: a terminal's Ctrl-C reaches
# wellhost and this script, which then stops them.
(cd "$work/mrcp" && exec setsid "$bin/mrcp" mrcp </dev/null >"$work/mrcp.out" 2>&1) &
started mrcp $!
waits_for "$work/mrcp.out" "mrcp: ready" 60 "the MRCP simulator" $!
(exec setsid python3 -u -m http.server --bind 127.0.0.1 --directory "$work/pages" "$http_port" </dev/null \
    >"$work/http.log" 2>&1) &
started http $!
waits_for "$work/http.log" "Serving HTTP" 30 "the HTTP server" $!
echo "$vesk_name: speech on 127.0.0.1:$mrcp_port ($tts), pages on http://127.0.0.1:$http_port/menu.vxml," \
    "SIP on 127.0.0.1:$sip_port"
echo "$vesk_name: call it with: dev/sip-peer.sh call 127.0.0.1:$sip_port --digits 2"

if [ "$background" = 1 ]; then
    (cd "$work/host" && exec setsid "$bin/wellhost" vxi </dev/null >"$work/wellhost.out" 2>&1) &
    started wellhost $!
    waits_for "$work/wellhost.out" "up 3 services" 120 "wellhost" $!
    echo "$vesk_name: running in the background in $work (wellhost.out, http.log, mrcp.out);" \
        "stop it with $0 --stop"
    exit 0
fi

# The foreground: wellhost on the terminal, its lines also in wellhost.out.
# Ctrl-C stops it (and this script waits for that), then the helpers.
trap '' INT
(cd "$work/host" && exec "$bin/wellhost" vxi) <&0 > >(tee "$work/wellhost.out") 2>&1 &
wellhost=$!
started wellhost "$wellhost"
trap 'kill -INT "$wellhost" 2>/dev/null' INT
trap 'kill -TERM "$wellhost" 2>/dev/null' TERM
code=0
while kill -0 "$wellhost" 2>/dev/null; do
    wait "$wellhost"
    code=$?
done
trap - INT TERM
stop_run
echo "$vesk_name: stopped (logs in $work)"
exit "$code"
