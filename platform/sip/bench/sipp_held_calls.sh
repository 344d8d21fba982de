#!/bin/bash
# Concurrent held calls and the memory they take: the answering peer
# (dev/sip-peer.sh answer) with CALLS + 1 channels takes CALLS calls from
# sipp's own caller (-sn uac, each call held HOLD seconds before its BYE) at
# RATE calls per second; the engine's resident memory is read before the
# first call (channels idle) and once every call is connected.
#   platform/sip/bench/sipp_held_calls.sh BINDIR CALLS [RATE] [HOLD]
#   e.g. platform/sip/bench/sipp_held_calls.sh build/release/bin 2000 200 40
set -uo pipefail
bin=$(cd "${1:?folder of brox, lom_class, callwire and mediawire}" && pwd)
calls=${2:?number of calls}
rate=${3:-200}
hold=${4:-$((calls / rate + 30))}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/sip-held-calls.XXXXXX")
channels=$((calls + 1))
# The answerer's RTP block (RTP and RTCP of every channel) below the ports
# the system hands out; sipp's own ports keep out of it.
block=$((2 * channels + 4))
base=$(python3 "$root/dev/free_port.py" rtp "$block") || { echo "no room for $calls calls' RTP ports" >&2; exit 2; }
own=(--avoid "$base:$block")
port=$(python3 "$root/dev/free_port.py" sip "${own[@]}")
rss() { awk '/VmRSS/ {print $2}' /proc/"$1"/status; }
threads() { awk '/Threads/ {print $2}' /proc/"$1"/status; }

VESK_BIN=$bin VESK_WORK=$work/peer "$root/dev/sip-peer.sh" answer --port "$port" --channels "$channels" \
    --rtp-base "$base" > "$work/peer.txt" 2>&1 &
peer=$!
for _ in $(seq 1 3000); do grep -q "sip-peer: ready" "$work/peer.txt" && break; sleep 0.1; done
brox=$(pgrep -P "$peer" -x brox | head -1)
idle=$(rss "$brox")
idleThreads=$(threads "$brox")
mkdir -p "$work/uac"
start=$(date +%s.%N)
(cd "$work/uac" && exec sipp -sn uac -i 127.0.0.1 -t u1 -p "$(python3 "$root/dev/free_port.py" sip "${own[@]}")" \
    -cp "$(python3 "$root/dev/free_port.py" sip "${own[@]}")" -mp "$(python3 "$root/dev/free_port.py" rtp 4 "${own[@]}")" -r "$rate" -m "$calls" -l "$calls" -d $((hold * 1000)) \
    -nostdin -max_socket 100 -timeout $((hold + calls / rate + 120))s -timeout_error -trace_stat -stf stats.csv \
    127.0.0.1:"$port" > sipp.txt 2>&1) &
uac=$!
connected=0
for _ in $(seq 1 $(((hold + calls / rate + 60) * 10))); do
    connected=$(grep -c " connected$" "$work/peer.txt")
    [ "$connected" -ge "$calls" ] && break
    sleep 0.1
done
up=$(date +%s.%N)
held=$(rss "$brox")
heldThreads=$(threads "$brox")
wait "$uac"
status=$?
kill -TERM "$peer"
wait "$peer"
header=$(head -1 "$work/uac/stats.csv")
last=$(tail -1 "$work/uac/stats.csv")
field() { echo "$header" | tr ';' '\n' | grep -n "^$1$" | cut -d: -f1; }
ok=$(echo "$last" | cut -d';' -f"$(field SuccessfulCall\(C\))")
failed=$(echo "$last" | cut -d';' -f"$(field FailedCall\(C\))")
awk -v c="$connected" -v n="$calls" -v i="$idle" -v h="$held" -v it="$idleThreads" -v ht="$heldThreads" \
    -v s="$start" -v u="$up" -v ok="$ok" -v f="$failed" -v st="$status" 'BEGIN {
    printf "held calls: %d of %d connected in %.1f s; brox RSS idle %.1f MB (%d threads), held %.1f MB (%d threads): %.1f kB per held call, %.1f kB per channel idle\n",
        c, n, u - s, i / 1024, it, h / 1024, ht, (h - i) / (c > 0 ? c : 1), i / (n + 1)
    printf "sipp: %s ok, %s failed, exit %d\n", ok, f, st }'
[ -n "${KEEP:-}" ] || rm -rf "$work"
