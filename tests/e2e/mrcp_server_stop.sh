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
# The script's output comes through a pipe and is read line by line as it
# comes (a copy kept for the failure report); it ends when the script and
# everything it started have closed their output.
coproc MRCP { VESK_BIN="$bin" VESK_WORK="$work/run" exec setsid bash "$root/dev/mrcp-server.sh" --port "$port" \
    --sip-port "$sip" 2>&1 </dev/null; }
script_pid=$MRCP_PID
exec 3<&"${MRCP[0]}"
# Reads lines into the copy until $2 of them have matched $1 (0: until the
# output ends), for at most $3 seconds. 0: done; 1: the output ended first;
# 2: the time ran out.
read_until() {
    local pattern=$1 want=$2 deadline=$((SECONDS + $3)) seen=0 line
    while [ "$SECONDS" -lt "$deadline" ]; do
        IFS= read -r -t $((deadline - SECONDS)) -u 3 line
        case $? in
            0) ;;
            1) [ -n "$line" ] && printf '%s\n' "$line" >>"$work/out"
               [ "$want" = 0 ] && return 0 || return 1 ;;
            *) return 2 ;;
        esac
        printf '%s\n' "$line" >>"$work/out"
        [ "$want" != 0 ] && [[ $line =~ $pattern ]] && seen=$((seen + 1))
        [ "$want" != 0 ] && [ "$seen" -ge "$want" ] && return 0
    done
    return 2
}
: >"$work/out"
read_until '^mrcp: ready, version' 2 120 || fail "the simulators did not get ready"
# Ctrl-C: SIGINT to the whole process group.
kill -INT -- "-$script_pid"
# Everything it says until its output ends: the end of the run.
read_until '' 0 60 || fail "dev/mrcp-server.sh did not end within 60 s of Ctrl-C"
wait "$script_pid"
code=$?
script_pid=""
[ "$code" = 0 ] || fail "exit $code"
[ "$(grep -c '^mrcp: exited$' "$work/out")" = 1 ] || fail "'mrcp: exited' not said exactly once"
! grep -q "did not end on time" "$work/out" || fail "a thread did not end on time"
! grep -q "timeout while waiting for event" "$work/out" || fail "a stop waited out its time-out"
echo "mrcp_server_stop: both simulators stopped at once, 'mrcp: exited' once"
