#!/usr/bin/env bash
# The suite's main job, a SIP demo on loopback: an answering engine
# (dev/sip-peer.sh answer: brox + lom_class + callwire + mediawire) and a
# calling engine (dev/sip-peer.sh call) place a handful of calls to each
# other. Each call: the caller plays its prompt and sends "123#" as
# telephone events, the answerer plays its prompt, records the caller and
# reports the digits; the caller hangs up about 2 s after its digits. Then
# it shows the calls, the digits the answerer heard and its recordings with
# their durations. Ends with 0 when every call connected, "123#" was heard
# on each and each recording was made.
#   dev/main.sh [--calls N]   N calls (default 3), one a second
# Builds every program of the suite first (optimised, build/release: brox and
# its plug-ins, the platforms, vxirun, pelk, eater, mrcp, ...); VESK_BIN=<folder>
# uses the programs of that folder instead, VESK_WORK=<folder> names the
# working folder (default build/sip-demo), VESK_RTP_BASE=<port> the first of
# the answerer's RTP ports (a free block when not given). The lom_sim demo is dev/sim-demo.sh.
set -euo pipefail
vesk_name=main
# shellcheck source=lib/engine.sh
source "$(dirname "$0")/lib/engine.sh"
root="$vesk_root"
usage() {
    cat <<'EOF'
Usage: dev/main.sh [--calls N]

Builds every program of the suite (optimised, in build/release) and runs the
SIP demo: an answering engine and a calling engine on 127.0.0.1 place N calls
(3) to each other; it shows the calls, the digits heard and the recordings,
and exits 0 when every call connected, "123#" was heard on each and each was
recorded. VESK_BIN=<folder> uses the programs there instead of building.
EOF
}
calls=3
while [ $# -gt 0 ]; do
    case "$1" in
        -h | --help) usage; exit 0 ;;
        --calls) vesk_need "$1" $#; vesk_uint "$1" "$2" 1 100000; calls="$2"; shift 2 ;;
        *) vesk_usage_error "unknown option '$1' (see --help)" ;;
    esac
done

if [ -z "${VESK_BIN:-}" ]; then
    vesk_build
    export VESK_BIN="$vesk_bin"
fi
work="${VESK_WORK:-$root/build/sip-demo}"
rm -rf "$work"
mkdir -p "$work"
work="$(cd "$work" && pwd)"

# The answerer's SIP port and a block of RTP ports, free when asked (below
# the ports the system hands out for port 0: see dev/free_port.py).
# One channel more than calls, the last free one kept to answer 486, but at
# most 9: the caller keeps fewer than 8 calls up at once, and with more
# calls than that the answerer's channels take second calls (each must hear
# its own digits, from a clean state).
channels=$((calls < 8 ? calls + 1 : 9))
port=$(python3 "$root/dev/free_port.py" sip)
base=${VESK_RTP_BASE:-$(python3 "$root/dev/free_port.py" rtp $((2 * channels + 4)))}

echo "--- SIP demo in $work: answering engine on 127.0.0.1:$port, calling engine, $calls calls ---"
answer_out="$work/answer.out"
VESK_WORK="$work/answer" bash "$root/dev/sip-peer.sh" answer --port "$port" --channels "$channels" \
    --rtp-base "$base" >"$answer_out" 2>&1 &
answer_pid=$!
stop_answer() {
    kill -TERM "$answer_pid" 2>/dev/null || true
    wait "$answer_pid" 2>/dev/null || true
}
trap stop_answer EXIT
for _ in $(seq 1 600); do
    grep -q "^sip-peer: ready" "$answer_out" && break
    kill -0 "$answer_pid" 2>/dev/null || break
    sleep 0.1
done
grep -q "^sip-peer: ready" "$answer_out" || { cat "$answer_out"; echo "main: the answering engine did not start" >&2; exit 1; }

code=0
VESK_WORK="$work/call" bash "$root/dev/sip-peer.sh" call "sip:service@127.0.0.1:$port" --calls "$calls" --rate 1 \
    | tee "$work/call.out" || code=1
# The answerer reports the last call's end after the caller saw it.
for _ in $(seq 1 100); do
    [ "$(grep -c "^channel [0-9]* call [0-9]*: " "$answer_out")" -ge "$calls" ] && break
    sleep 0.1
done
stop_answer
trap - EXIT

echo "--- what the answering engine heard ---"
prompt="$work/call/prompts/caller.wav"
printf 'the caller'"'"'s prompt: %.2f s\n' "$(soxi -D "$prompt")"
# The answerer's line for each call: its digits, its recording and length.
heard=0
while IFS= read -r line; do
    echo "$line"
    recording=$(sed -n "s/.*, recording \([^ ]*\) .*/\1/p" <<<"$line")
    [[ "$line" == *": digits '123#', "* ]] && [ -n "$recording" ] && [ -s "$work/answer/recordings/$recording" ] &&
        heard=$((heard + 1))
done < <(grep "^channel [0-9]* call [0-9]*: " "$answer_out")
echo "calls $calls, heard with 123# and recorded $heard"
[ "$code" = 0 ] && [ "$heard" = "$calls" ]
