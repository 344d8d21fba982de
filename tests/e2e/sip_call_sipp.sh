#!/usr/bin/env bash
# The calling peer (dev/sip-peer.sh call, programs of BINDIR) against sipp's
# own called party (sipp -sn uas): every call connects and ends, sipp counts
# them all successful and none failed.
#   tests/e2e/sip_call_sipp.sh BINDIR u1|t1 [CALLS]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=lib/wait.sh
source "$root/tests/e2e/lib/wait.sh"
bin="$(cd "${1:?usage: sip_call_sipp.sh BINDIR u1|t1 [CALLS]}" && pwd)"
transport="${2:?transport u1 or t1}"
calls="${3:-3}"
work="$(mktemp -d "${TMPDIR:-/tmp}/vesk-sip-call-XXXXXX")"
fail() {
    echo "sip_call_sipp: $*" >&2
    cat "$work/call.out" "$work/sipp.out" >&2 2>/dev/null || true
    echo "(kept in $work)" >&2
    exit 1
}
port=$(python3 "$root/dev/free_port.py" sip) || fail "no free port"
(cd "$work" && exec sipp -sn uas -i 127.0.0.1 -p "$port" -t "$transport" -m "$calls" -nostdin -timeout 120s \
    -trace_stat -fd 1 >"$work/sipp.out" 2>&1) &
sipp_pid=$!
# sipp listens before we call (UDP: the port is taken; TCP: it accepts); it
# says nothing as it starts.
kind=udp
[ "$transport" = t1 ] && kind=tcp
poll_until 10 port_taken "$kind" "$port" || fail "sipp did not start"
kill -0 "$sipp_pid" 2>/dev/null || fail "sipp ended at its start"
tcp=()
[ "$transport" = t1 ] && tcp=(--tcp)
VESK_BIN="$bin" VESK_WORK="$work/call" bash "$root/dev/sip-peer.sh" call "127.0.0.1:$port" --calls "$calls" \
    --rate "$calls" "${tcp[@]}" >"$work/call.out" 2>&1 || fail "the calling peer failed"
grep -q "^calls $calls connected $calls failed 0$" "$work/call.out" || fail "not every call connected and ended"
wait "$sipp_pid" || fail "sipp ended with $?"
stat=$(ls "$work"/*_.csv 2>/dev/null | head -1)
[ -n "$stat" ] || fail "no sipp statistics"
line=$(tail -1 "$stat")
header=$(head -1 "$stat")
column() { echo "$header" | tr ';' '\n' | grep -n "^$1$" | cut -d: -f1; }
ok=$(echo "$line" | cut -d';' -f"$(column SuccessfulCall\(C\))")
failed=$(echo "$line" | cut -d';' -f"$(column FailedCall\(C\))")
[ "$ok" = "$calls" ] && [ "$failed" = 0 ] || fail "sipp counted $ok successful, $failed failed"
rm -rf "$work"
echo "sip_call_sipp: ok ($calls calls over $transport, sipp: $ok successful, 0 failed)"
