#!/usr/bin/env bash
# dev/mrcp-server.sh stopped as from a terminal (Ctrl-C reaches the script
# and both simulators): both end at once, without a stall ("timeout while
# waiting for event", "did not end on time" from a listener left waiting),
# and "mrcp: exited" is said once for the two, exit 0.
#   tests/e2e/mrcp_server_stop.sh BINDIR
set -u
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin=$(cd "${1:?folder of mrcp, callwire, mediawire and the test engines}" && pwd)
work=$(mktemp -d)
script_pid=""
cleanup() {
    [ -n "$script_pid" ] && kill -KILL -- "-$script_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; sed 's/^/    | /' "$work/out" 2>/dev/null; exit 1; }

port=$(python3 "$root/dev/free_port.py" sip) || fail "no free port"
sip=$(python3 "$root/dev/free_port.py" sip --avoid "$port:1") || fail "no free port"
VESK_BIN="$bin" VESK_WORK="$work/run" setsid bash "$root/dev/mrcp-server.sh" --port "$port" --sip-port "$sip" \
    >"$work/out" 2>&1 </dev/null &
script_pid=$!
for _ in $(seq 1 1200); do
    [ "$(grep -c '^mrcp: ready, version' "$work/out")" = 2 ] && break
    kill -0 "$script_pid" 2>/dev/null || fail "dev/mrcp-server.sh ended before both were ready"
    sleep 0.1
done
[ "$(grep -c '^mrcp: ready, version' "$work/out")" = 2 ] || fail "the simulators did not get ready"
# Ctrl-C: SIGINT to the whole process group.
kill -INT -- "-$script_pid"
for _ in $(seq 1 600); do
    kill -0 "$script_pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$script_pid" 2>/dev/null && fail "dev/mrcp-server.sh did not end within 60 s of Ctrl-C"
wait "$script_pid"
code=$?
script_pid=""
[ "$code" = 0 ] || fail "exit $code"
[ "$(grep -c '^mrcp: exited$' "$work/out")" = 1 ] || fail "'mrcp: exited' not said exactly once"
! grep -q "did not end on time" "$work/out" || fail "a thread did not end on time"
! grep -q "timeout while waiting for event" "$work/out" || fail "a stop waited out its time-out"
echo "mrcp_server_stop: both simulators stopped at once, 'mrcp: exited' once"
