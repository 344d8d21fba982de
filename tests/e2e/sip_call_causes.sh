#!/usr/bin/env bash
# Failed calls say why: the calling peer (dev/sip-peer.sh call, programs of
# BINDIR) calls four sipp called parties at once, which refuse with 486, 404
# and 503 or never answer, a port where nothing listens over TCP and over
# UDP, and a host name that does not resolve; each call's line names its
# cause, as the call script read it from $BROXDisconnectCode.
#   tests/e2e/sip_call_causes.sh BINDIR
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=lib/wait.sh
source "$root/tests/e2e/lib/wait.sh"
bin="$(cd "${1:?usage: sip_call_causes.sh BINDIR}" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/vesk-sip-causes-XXXXXX")"
sipps=()
callers=()
cleanup() {
    for pid in "${sipps[@]}" "${callers[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT
fail() {
    echo "sip_call_causes: $*" >&2
    for f in "$work"/*.out; do echo "--- $f" >&2; cat "$f" >&2; done
    echo "(kept in $work)" >&2
    exit 1
}
# Each case: a name, the status line (none: never answers) and the line we expect.
cases=(
    "busy|486 Busy Here|call 1 failed: 486 Busy Here"
    "unknown|404 Not Found|call 1 failed: 404 Not Found"
    "down|503 Service Unavailable|call 1 failed: 503 Service Unavailable"
    "silent||call 1 failed: no answer after [0-9]+ s"
    "nobody|-|call 1 failed: transport error"
    "nohost|unresolvable|call 1 failed: transport error: cannot resolve 'no-such-host.invalid'"
    "deaf|unreachable|call 1 failed: transport error: port unreachable"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name status expect <<<"$entry"
    port=$(python3 "$root/dev/free_port.py" sip) || fail "no free port"
    if [ "$status" = unresolvable ] || [ "$status" = unreachable ]; then
        # A target whose name does not resolve; a UDP port nothing listens
        # on (the ICMP port unreachable ends the call, not the timer).
        target="no-such-host.invalid:5060"
        [ "$status" = unresolvable ] || target="127.0.0.1:$port"
        (VESK_BIN="$bin" VESK_WORK="$work/call-$name" exec bash "$root/dev/sip-peer.sh" call "$target" \
            >"$work/call-$name.out" 2>&1) &
        callers+=($!)
        continue
    fi
    if [ "$status" = - ]; then
        # Nobody listens: the INVITE over TCP cannot go.
        (VESK_BIN="$bin" VESK_WORK="$work/call-$name" exec bash "$root/dev/sip-peer.sh" call "127.0.0.1:$port" \
            --tcp >"$work/call-$name.out" 2>&1) &
        callers+=($!)
        continue
    fi
    if [ -n "$status" ]; then
        sed "s/SIP\/2.0 486 Busy Here/SIP\/2.0 $status/" "$root/tests/e2e/sipp/refuse.xml" >"$work/$name.xml"
    else
        cp "$root/tests/e2e/sipp/silent.xml" "$work/$name.xml"
    fi
    (cd "$work" && exec sipp -sf "$work/$name.xml" -i 127.0.0.1 -p "$port" -m 1 -nostdin -timeout 60s \
        >"$work/sipp-$name.out" 2>&1) &
    sipps+=($!)
    # sipp holds its port before we call (it says nothing as it starts: looked at).
    poll_until 5 port_taken udp "$port" || true
    (VESK_BIN="$bin" VESK_WORK="$work/call-$name" exec bash "$root/dev/sip-peer.sh" call "127.0.0.1:$port" \
        >"$work/call-$name.out" 2>&1) &
    callers+=($!)
done
for pid in "${callers[@]}"; do wait "$pid" || true; done
for entry in "${cases[@]}"; do
    IFS='|' read -r name status expect <<<"$entry"
    grep -qE "^$expect$" "$work/call-$name.out" || fail "$name: no line '$expect'"
    grep -q "^calls 1 connected 0 failed 1$" "$work/call-$name.out" || fail "$name: the summary"
    echo "sip_call_causes: $name: $(grep -E "^call 1 failed" "$work/call-$name.out")"
done
rm -rf "$work"
