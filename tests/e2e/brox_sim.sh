#!/usr/bin/env bash
# The engine runs the demo call script on the simulated application, two
# workers of two channels each: typed start, stop and exit; then the same in
# receiver mode (-r), which starts by itself.
# Usage: brox_sim.sh path/to/brox path/to/sim-demo.xml
set -u
brox="$1"
demo="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 2
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# shellcheck source=brox_console.sh
source "$(dirname "$0")/brox_console.sh"

# run NAME ARGS... : a fresh folder NAME with the demo script; a sender is
# started by a typed "start". Each step waits for the engine's line: both
# workers ready, every channel in its second call, both threads ended, and
# then exit.
run() {
    local name="$1"
    shift
    mkdir -p "$work/$name/scripts"
    cp "$demo" "$work/$name/scripts/sim-demo.xml"
    brox_start "$work/$name" "$@" -f sim-demo.xml
    brox_wait "Ready to start" || fail "$name: never ready"
    [ "$1" = "-s" ] && brox_type start
    local channel
    for channel in 1 2 3 4; do
        brox_wait "'channel $channel call 2 inner 3 event E_RING'" || fail "$name: channel $channel made no second call"
    done
    brox_stop_and_exit 2 || fail "$name: the stop did not end both threads"
    [ "$brox_code" -eq 155 ] || fail "$name: exit code $brox_code, expected 155"
}

expect() {  # expect NAME TEXT
    grep -qF -- "$2" "$work/$1/out.txt" || { fail "$1: no '$2' in its output"; sed 's/^/    | /' "$work/$1/out.txt"; }
}

# The highest call count a channel's advance lines show in the worker logs.
max_calls() {  # max_calls NAME CHANNEL
    grep -h -- "^.*--$(printf '%04d' "$2") " "$work/$1"/logs/simdemo-t_*_01.txt |
        grep -o -- '----[0-9]*/[0-9]*-' | sed 's/^----[0-9]*\/\([0-9]*\)-$/\1/' | sort -n | tail -1
}

check_run() {  # check_run NAME
    local name="$1"
    expect "$name" "Successfully loaded 'lom_sim.so'"
    expect "$name" "WRK:   1 ready,   2 channels"
    expect "$name" "WRK:   2 ready,   2 channels"
    expect "$name" "Command 'start' received"
    expect "$name" "Command 'stop' received"
    expect "$name" "Thread  1 ended."
    expect "$name" "Thread  2 ended."
    expect "$name" "Ready to accept the load command"
    expect "$name" "Exiting"
    local channel
    for channel in 1 2 3 4; do
        # Every channel loops through calls: its first two calls print their line.
        expect "$name" "'channel $channel call 1 inner 3 event E_RING'"
        expect "$name" "'channel $channel call 2 inner 3 event E_RING'"
        local calls
        calls=$(max_calls "$name" "$channel")
        [ "${calls:-0}" -ge 2 ] || fail "$name: channel $channel made ${calls:-0} call(s) by its log"
    done
    grep -q "!ERROR!" "$work/$name/out.txt" && fail "$name: errors on the console"
    return 0
}

run sender -s
check_run sender

# A receiver starts by itself once every worker is ready.
run receiver -r
check_run receiver
expect receiver "Started receiver, ready to accept calls"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all lom_sim run checks passed"
