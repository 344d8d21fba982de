#!/usr/bin/env bash
# The engine program starts, loads and checks call scripts, and exits.
# Usage: brox_startup.sh path/to/brox
set -u
brox="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 2
mkdir -p scripts
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# script NAME SENDER-COMMANDS [PROPERTIES]
script() {
    local properties='<Instance Name="e2e"/><UseArchitecture Value="sim"/>'
    [ $# -ge 3 ] && properties="$3"
    cat > "scripts/$1" <<XML
<?xml version="1.0"?>
<BROXScript>
  <Properties>
    $properties
    <NumberOfThreads Value="1"/>
    <NumberOfChannels Value="2"/>
  </Properties>
  <CallScripts>
    <Sender>
      $2
    </Sender>
    <Receiver>
      <INET Label="BROXStartCall"/>
      <INET Label="BROXEndCall"/>
    </Receiver>
  </CallScripts>
</BROXScript>
XML
}

# run EXPECTED-CODE NAME INPUT ARGS... ; output in $work/NAME.out
run() {
    local expected="$1" name="$2" input="$3"
    shift 3
    printf '%b' "$input" | timeout 60 "$brox" "$@" > "$name.out" 2>&1
    local code=$?
    [ "$code" -eq "$expected" ] || fail "$name: exit code $code, expected $expected"
}

# shellcheck source=brox_console.sh
source "$(dirname "$0")/brox_console.sh"

# started NAME ARGS... : the engine started in the work folder, its output in NAME.out.
started() {
    brox_out="$1.out"
    shift
    brox_start "$work" "$@"
}

expect() {  # expect NAME TEXT
    grep -qF -- "$2" "$1.out" || { fail "$1: no '$2' in its output"; sed 's/^/    | /' "$1.out"; }
}

# A wrong command line: one line naming it, the usage, exit 2; help: the
# usage, exit 0. Neither makes a file or names the host's adapters.
run 2 usage "" -x
expect usage "brox: Incorrect argument (x)."
expect usage "Usage: brox -s or -r [-f script] [-v]"
[ "$(head -n 1 usage.out)" = "brox: Incorrect argument (x)." ] || fail "usage: the first line is not the refusal"
for option in -h --help; do
    run 0 "help$option" "" "$option"
    expect "help$option" "Usage: brox -s or -r [-f script] [-v]"
done
for out in usage help-h help--help; do
    ! grep -qE "Adapter|([0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2}" "$out.out" || fail "$out: the host's adapters are shown"
done
[ -z "$(ls -A | grep -v -e '^scripts$' -e '\.out$')" ] || fail "usage and help made files: $(ls -A)"

script NoStart.xml '<INET Label="BROXEndCall"/>'
run 1 nostart "" -s -f NoStart.xml
expect nostart "BROXStartCall is not found"

script Undefined.xml '<INET Label="BROXStartCall" DestLabel="Nowhere::BROXEndCall"/><INET Label="BROXEndCall"/>'
run 1 undefined "" -s -f Undefined.xml
expect undefined "Label 'Nowhere' is referenced, but not defined"

script Duplicate.xml '<INET Label="BROXStartCall"/><INET Label="BROXStartCall"/><INET Label="BROXEndCall"/>'
run 155 duplicate "" -s -f Duplicate.xml
expect duplicate "is already used"

script Good.xml '<INET Label="BROXStartCall"/><INET Label="BROXEndCall"/>'
started console
brox_wait "Ready to accept the load command" || fail "console: no load prompt"
brox_type "load -s -f Good.xml"
brox_wait "Ready to start" || fail "console: the typed load did not start the script"
brox_stop_and_exit 1 || fail "console: the stop did not end the thread"
[ "$brox_code" -eq 155 ] || fail "console: exit code $brox_code, expected 155"
expect console "0 BROX-CORE"
expect console "Ready to accept the load command"
expect console "Config file name is 'Good.xml'"
expect console "threads are still running"
expect console "Exiting"

# The script runs on the simulated application: a stop ends it (no channel
# was started), then the engine waits for a load and exit ends it.
started goodfile -s -f Good.xml
brox_wait "Ready to start" || fail "goodfile: never ready"
brox_stop_and_exit 1 || fail "goodfile: the stop did not end the thread"
[ "$brox_code" -eq 155 ] || fail "goodfile: exit code $brox_code, expected 155"
expect goodfile "Ready to start, type \"start\" when ready."
expect goodfile "Ready to accept the load command"

# Two INET user commands in one script run: the plug-in's State prints its
# line for each (asynchronous mode moves the script on).
script Inet.xml '<INET Label="BROXStartCall" Mode="Asynchronous"/><INET Label="Second" Mode="Asynchronous"/><NOOP Label="BROXEndCall"/>'
started inet -r -f Inet.xml
brox_wait "Started receiver, ready to accept calls" || fail "inet: the receiver did not start"
brox_wait "CommandInet->State" || fail "inet: no INET command ran"
brox_stop_and_exit 1 || fail "inet: the stop did not end the thread"
[ "$brox_code" -eq 155 ] || fail "inet: exit code $brox_code, expected 155"
expect inet "CommandInet->State"
[ "$(grep -c 'CommandInet->State' inet.out)" -ge 2 ] || fail "inet: fewer than two INET commands ran"

# Without an application plug-in the engine cannot run the script.
script NoPlugin.xml '<INET Label="BROXStartCall"/><INET Label="BROXEndCall"/>' '<Instance Name="e2e"/>'
run 155 noplugin "" -s -f NoPlugin.xml
expect noplugin "Failed to load dynamic library 'lom_.so'"
[ -d logs ] || fail "no logs folder"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all brox start-up checks passed"
