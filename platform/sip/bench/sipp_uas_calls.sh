#!/bin/bash
# Calls placed per second: the calling peer (dev/sip-peer.sh call: brox,
# lom_class, callwire, mediawire; each call a prompt, "123#" and a hang-up
# 2 s later) against sipp's own answerer (-sn uas), at each rate for a fixed
# time. A rate holds when every call connected and ended and sipp counted
# none failed.
#   platform/sip/bench/sipp_uas_calls.sh BINDIR [seconds] RATE...
#   e.g. platform/sip/bench/sipp_uas_calls.sh build/release/bin 30 10 50 100
set -uo pipefail
bin=$(cd "${1:?folder of brox, lom_class, callwire and mediawire}" && pwd)
seconds=${2:-30}
shift 2 || true
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(10 50 100)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/sip-uas-calls.XXXXXX")
free_port() {
    python3 - <<'PY'
import socket
for _ in range(50):
    t = socket.socket(); t.bind(("127.0.0.1", 0)); port = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", port)); print(port); break
    except OSError:
        pass
    finally:
        u.close(); t.close()
PY
}
printf '%-7s | %-7s | %-32s | %-24s | %s\n' "rate/s" "calls" "calling peer" "sipp -sn uas ok/failed" "elapsed s"
for rate in "${rates[@]}"; do
    calls=$((rate * seconds))
    port=$(free_port)
    mkdir -p "$work/$rate"
    (cd "$work/$rate" && exec sipp -sn uas -i 127.0.0.1 -p "$port" -t u1 -m "$calls" -nostdin -max_socket 100 \
        -timeout $((seconds + 120))s -trace_stat -stf stats.csv >sipp.txt 2>&1) &
    sipp_pid=$!
    sleep 1
    start=$(date +%s.%N)
    summary=$(VESK_BIN=$bin VESK_WORK=$work/$rate/peer "$root/dev/sip-peer.sh" call "127.0.0.1:$port" \
        --calls "$calls" --rate "$rate" 2>/dev/null | tail -1)
    end=$(date +%s.%N)
    wait "$sipp_pid"
    header=$(head -1 "$work/$rate/stats.csv")
    last=$(tail -1 "$work/$rate/stats.csv")
    field() { echo "$header" | tr ';' '\n' | grep -n "^$1$" | cut -d: -f1; }
    ok=$(echo "$last" | cut -d';' -f"$(field SuccessfulCall\(C\))")
    failed=$(echo "$last" | cut -d';' -f"$(field FailedCall\(C\))")
    printf '%-7s | %-7s | %-32s | %-24s | %.1f\n' "$rate" "$calls" "$summary" "$ok/$failed" "$(echo "$end - $start" | bc)"
done
echo "(runs kept in $work)"
