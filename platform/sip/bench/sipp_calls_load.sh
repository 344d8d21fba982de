#!/bin/bash
# Calls answered per second: the answering peer (dev/sip-peer.sh answer:
# brox, lom_class, callwire, mediawire; each call answered, a prompt started,
# the caller recorded) under sipp's own caller (-sn uac) at each rate for a
# fixed time, then sipp's own answerer (-sn uas) under the same load, side by
# side. A rate holds when every call succeeded.
#   platform/sip/bench/sipp_calls_load.sh BINDIR [seconds] [channels] RATE...
#   e.g. platform/sip/bench/sipp_calls_load.sh build/release/bin 30 256 50 100 200 400
set -uo pipefail
bin=$(cd "${1:?folder of brox, lom_class, callwire and mediawire}" && pwd)
seconds=${2:-30}
channels=${3:-256}
shift 3 || true
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(50 100 200 400)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/sip-calls-load.XXXXXX")
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# One sipp caller run against 127.0.0.1:$1 at rate $2: "ok failed elapsed".
run_uac() {
    local port=$1 rate=$2 folder=$3
    mkdir -p "$folder"
    (cd "$folder" && sipp -sn uac -i 127.0.0.1 -t u1 -r "$rate" -m $((rate * seconds)) -l $((rate * 4)) \
        -nostdin -max_socket 100 -timeout $((seconds + 60))s -timeout_error -trace_stat -stf stats.csv \
        127.0.0.1:"$port" > sipp.txt 2>&1)
    local header last
    header=$(head -1 "$folder/stats.csv")
    last=$(tail -1 "$folder/stats.csv")
    field() { echo "$header" | tr ';' '\n' | grep -n "^$1$" | cut -d: -f1; }
    echo "$(echo "$last" | cut -d';' -f"$(field SuccessfulCall\(C\))") $(echo "$last" | cut -d';' -f"$(field FailedCall\(C\))") $(echo "$last" | cut -d';' -f"$(field ElapsedTime\(C\))")"
}

printf '%-8s | %-40s | %-40s\n' "rate/s" "our answering peer: ok failed elapsed" "sipp -sn uas: ok failed elapsed"
for rate in "${rates[@]}"; do
    # Ours: a fresh peer per rate.
    port=$(free_port)
    base=$((20000 + (RANDOM % 100) * 200))
    VESK_BIN=$bin VESK_WORK=$work/peer-$rate "$root/dev/sip-peer.sh" answer --port "$port" --channels "$channels" \
        --rtp-base "$base" > "$work/peer-$rate.txt" 2>&1 &
    peer=$!
    for _ in $(seq 1 600); do grep -q "sip-peer: ready" "$work/peer-$rate.txt" && break; sleep 0.1; done
    cpu0=$(awk '{print $14 + $15}' /proc/"$(pgrep -P "$peer" -x brox | head -1)"/stat 2>/dev/null || echo 0)
    ours=$(run_uac "$port" "$rate" "$work/uac-ours-$rate")
    brox=$(pgrep -P "$peer" -x brox | head -1)
    cpu1=$(awk '{print $14 + $15}' /proc/"$brox"/stat 2>/dev/null || echo 0)
    kill -TERM "$peer"
    wait "$peer"
    # sipp's answerer under the same load.
    port=$(free_port)
    mkdir -p "$work/uas-$rate"
    (cd "$work/uas-$rate" && exec sipp -sn uas -i 127.0.0.1 -p "$port" -t u1 -nostdin -max_socket 100 > sipp.txt 2>&1) &
    uas=$!
    sleep 1
    theirs=$(run_uac "$port" "$rate" "$work/uac-uas-$rate")
    kill -TERM "$uas" 2>/dev/null
    wait "$uas" 2>/dev/null
    printf '%-8s | %-40s | %-40s\n' "$rate" "$ours (brox CPU $(awk -v t=$((cpu1 - cpu0)) 'BEGIN { printf "%.1f", t / 100 }') s)" "$theirs"
done
[ -n "${KEEP:-}" ] || rm -rf "$work"
