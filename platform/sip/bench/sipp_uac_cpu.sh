#!/bin/bash
# CPU per answered call: the answering peer (dev/sip-peer.sh answer: brox,
# lom_class, callwire, mediawire) of each BINDIR in turn under sipp's own
# caller (-sn uac) at one fixed rate for a fixed time. The engine's user and
# system CPU over the sipp run, divided by the calls sipp completed. Give a
# folder twice (A B A B) to see how much two runs of one build differ.
#   platform/sip/bench/sipp_uac_cpu.sh RATE SECONDS BINDIR...
#   e.g. platform/sip/bench/sipp_uac_cpu.sh 50 30 /tmp/before/bin build/release/bin
set -uo pipefail
rate=${1:?calls per second}
seconds=${2:?seconds}
shift 2
[ $# -gt 0 ] || { echo "sipp_uac_cpu.sh: name at least one BINDIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/sip-uac-cpu.XXXXXX")
ticks=$(getconf CLK_TCK)
channels=64

# utime + stime of a process, in clock ticks.
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }

printf '%-40s | %-9s | %-11s | %-12s | %s\n' "engine" "calls" "sipp ok/fail" "CPU s" "CPU ms per call"
run=0
for bindir in "$@"; do
    run=$((run + 1))
    bin=$(cd "$bindir" && pwd)
    folder="$work/$run"
    mkdir -p "$folder"
    port=$(python3 "$root/dev/free_port.py" sip)
    base=$(python3 "$root/dev/free_port.py" rtp $((2 * channels + 4)))
    VESK_BIN=$bin VESK_WORK=$folder/peer VESK_LOG_LEVEL=Warning bash "$root/dev/sip-peer.sh" answer --port "$port" \
        --channels "$channels" --rtp-base "$base" >"$folder/peer.txt" 2>&1 &
    peer=$!
    for _ in $(seq 1 120); do
        grep -q "sip-peer: ready" "$folder/peer.txt" && break
        sleep 1
    done
    pid=$(sed -n 's/.*(pid \([0-9]*\)).*/\1/p' "$folder/peer.txt" | head -1)
    before=$(cpu "$pid")
    (cd "$folder" && sipp -sn uac -i 127.0.0.1 -t u1 -r "$rate" -m $((rate * seconds)) -l $((rate * 4)) -nostdin \
        -max_socket 100 -timeout $((seconds + 60))s -timeout_error -trace_stat -stf stats.csv \
        "127.0.0.1:$port" >sipp.txt 2>&1)
    after=$(cpu "$pid")
    kill -TERM "$peer"
    wait "$peer"
    header=$(head -1 "$folder/stats.csv")
    last=$(tail -1 "$folder/stats.csv")
    field() { echo "$header" | tr ';' '\n' | grep -n "^$1$" | cut -d: -f1; }
    ok=$(echo "$last" | cut -d';' -f"$(field SuccessfulCall\(C\))")
    failed=$(echo "$last" | cut -d';' -f"$(field FailedCall\(C\))")
    used=$(echo "scale=3; ($after - $before) / $ticks" | bc)
    per=$(echo "scale=3; 1000 * ($after - $before) / $ticks / ($ok + ($ok == 0))" | bc)
    label=$bindir
    [ ${#label} -gt 40 ] && label="...${label: -37}"
    printf '%-40s | %-9s | %-11s | %-12s | %s\n' "$label" "$((rate * seconds))" "$ok/$failed" "$used" "$per"
done
echo "(runs kept in $work)"
