#!/usr/bin/env bash
# VoiceXML calls over SIP: wellhost (a call handler on callwire/mediawire and
# the VoiceXML service) answers sipp's caller (-sn uac); every call runs a
# local page that plays a 2 s file prompt and waits 1 s for a digit, then
# ends. Beside it, the same caller against the engine's answering peer
# (dev/sip-peer.sh answer --no-record: the same prompt, then digits until
# the caller hangs up; no recording, as the page makes none), the caller
# hanging up after 3 s. Both sides log at Warning and send their prompt a
# packet a step (HighMark 20, the peer's own). Per rate: calls ok/failed,
# the caller's retransmissions, CPU ms per call, the highest RSS (and per
# channel: every channel keeps its session) and threads, the RSS once every
# call is over and every session waits again, the most calls in progress.
#   links/vxi/bench/vxi_sip_calls.sh BINDIR [seconds] RATE...
#   e.g. links/vxi/bench/vxi_sip_calls.sh build/release/bin 20 400 800
# The measured side runs on cores 4-6 (VESK_CORES), sipp on core 7
# (VESK_SIPP_CORES); channels 6 x rate + 16 (VESK_CHANNELS); VESK_SIDES
# "voicexml script" (the default) or either alone. KEEP=1 keeps
# the working folder (logs, sipp's statistics and error logs).
set -uo pipefail
bin=$(cd "${1:?folder of wellhost and its libraries}" && pwd)
seconds=${2:-20}
shift 2 || true
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(400 800)
cores=${VESK_CORES:-4-6}
sipp_cores=${VESK_SIPP_CORES:-7}
sides=" ${VESK_SIDES:-voicexml script} "
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vxi-sip-calls.XXXXXX")
tick=$(getconf CLK_TCK)
started=()
cleanup() {
    local pid
    for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    wait 2>/dev/null
    if [ "${KEEP:-0}" = 1 ]; then echo "(working folder kept: $work)"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

sip_port() { python3 "$root/dev/free_port.py" sip; }
rtp_ports() { python3 "$root/dev/free_port.py" rtp "$1"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
status_of() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status" 2>/dev/null; }
# The highest "rss_kB threads" of pid, sampled every half second into file.
sample() {
    local pid=$1 file=$2 rss=0 threads=0 r t
    while kill -0 "$pid" 2>/dev/null; do
        r=$(status_of "$pid" VmRSS)
        t=$(status_of "$pid" Threads)
        [ "${r:-0}" -gt "$rss" ] && rss=$r
        [ "${t:-0}" -gt "$threads" ] && threads=$t
        echo "$rss $threads" >"$file.tmp" && mv "$file.tmp" "$file"
        sleep 0.5
    done
}
stat_of() {
    local column
    column=$(head -1 "$2" | tr ';' '\n' | grep -n "^$1$" | cut -d: -f1)
    [ -n "$column" ] && tail -1 "$2" | cut -d';' -f"$column" || echo 0
}
stat_max() {
    local column
    column=$(head -1 "$2" | tr ';' '\n' | grep -n "^$1$" | cut -d: -f1)
    [ -n "$column" ] && tail -n +2 "$2" | cut -d';' -f"$column" | sort -n | tail -1 || echo 0
}

# The caller (sipp with the given scenario options) at rate against port; then the
# figures of pid as one line.
calls() {
    local name=$1 pid=$2 port=$3 scenario=$4 idle_kb=$5 folder=$work/$1-$rate ticks0 ticks1 sampler ok failed retrans
    local rss threads held
    mkdir -p "$folder"
    sample "$pid" "$folder/peak" &
    sampler=$!
    ticks0=$(cpu_ticks "$pid")
    # shellcheck disable=SC2086
    (cd "$folder" && exec taskset -c "$sipp_cores" sipp $scenario -i 127.0.0.1 -t u1 -nostdin -max_socket 100 \
        -r "$rate" -m $((rate * seconds)) -l $((rate * 8)) -timeout $((seconds + 90))s -timeout_error \
        -trace_stat -stf stats.csv -fd 1 -trace_err 127.0.0.1:"$port" >sipp.txt 2>&1)
    ticks1=$(cpu_ticks "$pid")
    kill "$sampler" 2>/dev/null
    # Every call over, every session waits again: what they keep.
    sleep 3
    waiting=$(status_of "$pid" VmRSS)
    wait "$sampler" 2>/dev/null
    ok=$(stat_of "SuccessfulCall(C)" "$folder/stats.csv")
    failed=$(stat_of "FailedCall(C)" "$folder/stats.csv")
    retrans=$(stat_of "Retransmissions(C)" "$folder/stats.csv")
    held=$(stat_max "CurrentCall" "$folder/stats.csv")
    read -r rss threads <"$folder/peak"
    awk -v n="$name" -v r="$rate" -v ok="${ok:-0}" -v f="${failed:-0}" -v x="${retrans:-0}" -v t=$((ticks1 - ticks0)) \
        -v hz="$tick" -v m="${rss:-0}" -v th="${threads:-0}" -v idle="$idle_kb" -v h="${held:-0}" -v ch="$n" -v w="${waiting:-0}" 'BEGIN {
        printf "%-9s %6d/s  ok %7d  failed %5d  retrans %6d  cpu %6.2f ms/call  rss %7.1f MB (idle %.1f MB, %d channels: %.1f kB each; waiting after: %.1f MB, %.1f kB each)  threads %5d  %d held\n",
            n, r, ok, f, x, (ok > 0 ? t / hz / ok * 1000 : 0), m / 1024, idle / 1024, ch, m / ch, w / 1024, w / ch, th, h }'
}

# The prompt of both sides: 2 s of tone, in the law its caller's offer names
# (nothing to convert as it is sent): file, then a-law or u-law.
prompt() { sox -q -n -r 8000 -c 1 -e "$2" "$1" synth 2 sine 440 vol 0.3; }

# wellhost with the VoiceXML service on n channels, in folder; sets host.
start_wellhost() {
    local folder=$1 port=$2 n=$3 base
    base=$(rtp_ports $((2 * n + 4))) || return 1
    mkdir -p "$folder/vxml_scripts"
    cp "$bin/defaults.xml" "$folder/"
    prompt "$folder/vxml_scripts/prompt.wav" a-law
    cat >"$folder/vxml_scripts/bench.vxml" <<'EOF'
<?xml version="1.0"?>
<vxml version="2.1" xmlns="http://www.w3.org/2001/vxml">
  <form>
    <property name="timeout" value="1s"/>
    <field name="key" type="digits?length=1">
      <prompt><audio src="prompt.wav"/></prompt>
      <noinput><exit expr="'noinput'"/></noinput>
      <nomatch><exit expr="'nomatch'"/></nomatch>
    </field>
    <block><exit expr="key"/></block>
  </form>
</vxml>
EOF
    cat >"$folder/class.xml" <<EOF
<?xml version="1.0"?>
<VeskConfig>
  <Configuration Name="bench">
    <Log Level="Warning" NumberOfFiles="3"/>
    <Sip UdpPort="$port" ViaIp="127.0.0.1" Middleman="true"/>
    <Rtp ExpectedDtmfPayload="101" HighMark="20"/>
    <Services>
      <Front Instance="front" CallControl="callwire" Media="mediawire" Handler="chanbridge"
             Capability="CallHandler" Remote="vxi" Capacity="$n">
        <Environment SpeakRtpPortBase="$base"/>
      </Front>
      <Vxi Instance="vxi" CallControl="remote" Controller="speechhub" Handler="scriptgate" Type="vxi" Capacity="$n"
           DefaultUrl="bench.vxml"/>
    </Services>
  </Configuration>
</VeskConfig>
EOF
    (cd "$folder" && exec taskset -c "$cores" "$bin/wellhost" bench </dev/null >wellhost.out 2>&1) &
    host=$!
    started+=("$host")
    for _ in $(seq 1 1200); do
        grep -q "up 2 services" "$folder/wellhost.out" 2>/dev/null && return 0
        kill -0 "$host" 2>/dev/null || break
        sleep 0.1
    done
    echo "wellhost did not start:" >&2
    tail -5 "$folder/wellhost.out" >&2
    return 1
}

# The engine's answering peer on n channels, in folder; sets peer and brox.
start_peer() {
    local folder=$1 port=$2 n=$3 base
    base=$(rtp_ports $((2 * n + 4))) || return 1
    VESK_BIN=$bin VESK_WORK=$folder VESK_LOG_LEVEL=Warning taskset -c "$cores" "$root/dev/sip-peer.sh" answer \
        --port "$port" --channels "$n" --rtp-base "$base" --no-record >"$folder.txt" 2>&1 &
    peer=$!
    started+=("$peer")
    for _ in $(seq 1 1200); do
        grep -q "sip-peer: ready" "$folder.txt" && break
        kill -0 "$peer" 2>/dev/null || { tail -5 "$folder.txt" >&2; return 1; }
        sleep 0.1
    done
    brox=$(pgrep -P "$peer" -x brox | head -1)
    # The peer plays the page's prompt, then waits for digits as the page
    # does (its own prompt outlasts the call).
    prompt "$folder/prompts/next.wav" u-law && mv "$folder/prompts/next.wav" "$folder/prompts/hello.wav" ||
        { echo "no prompt for the peer" >&2; return 1; }
    [ -n "$brox" ]
}

echo "VoiceXML: a 2 s file prompt and 1 s for a digit (the caller sends none; the page hangs up);" \
    "script: the answering peer playing the same prompt, the caller hangs up after 3 s. Measured side on cores $cores."
for rate in "${rates[@]}"; do
    n=${VESK_CHANNELS:-$((rate * 6 + 16))}
    port=$(sip_port)
    if [[ $sides == *" voicexml "* ]] && start_wellhost "$work/wellhost-$rate" "$port" "$n"; then
        sleep 2
        idle=$(status_of "$host" VmRSS)
        calls voicexml "$host" "$port" "-sf $here/sipp/uac_far_bye.xml" "$idle"
        kill -TERM "$host" 2>/dev/null
        wait "$host" 2>/dev/null
    fi
    port=$(sip_port)
    if [[ $sides == *" script "* ]] && start_peer "$work/peer-$rate" "$port" "$n"; then
        sleep 2
        idle=$(status_of "$brox" VmRSS)
        calls script "$brox" "$port" "-sn uac -d 3000" "$idle"
        kill -TERM "$peer" 2>/dev/null
        wait "$peer" 2>/dev/null
    fi
done
