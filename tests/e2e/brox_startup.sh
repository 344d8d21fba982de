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
    local properties='<Instance Name="e2e"/>'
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

expect() {  # expect NAME TEXT
    grep -qF -- "$2" "$1.out" || { fail "$1: no '$2' in its output"; sed 's/^/    | /' "$1.out"; }
}

run 155 usage "" -x
expect usage "Incorrect argument (x)."
expect usage "Usage: calls -s or -r"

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
run 155 console "load -s -f Good.xml\nexit\n"
expect console "0 BROX-CORE"
expect console "Ready to accept the load command"
expect console "Config file name is 'Good.xml'"
expect console "Exiting"

run 155 goodfile "exit\n" -s -f Good.xml
expect goodfile "Ready to accept the load command"
[ -d logs ] || fail "no logs folder"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all brox start-up checks passed"
