#!/usr/bin/env bash
# The engine places calls on the simulated application, two workers of two
# channels each: every call runs MAKECALL, PLAY-MESSAGE twice, PLAY-DTMF,
# HEAR, COMPARE, RECORD and HANGUP, and prints its lines; typed start, stop
# and exit end the engine with 155.
# Usage: brox_sim_calls.sh path/to/brox
set -u
brox="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 2
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p scripts
cat > scripts/calls.xml <<'XML'
<?xml version="1.0"?>
<BROXScript>
  <Properties>
    <Instance Name="simcalls" Description="lom_sim outgoing calls"/>
    <UseArchitecture Value="sim"/>
    <NumberOfThreads Value="2"/>
    <NumberOfChannels Value="2"/>
    <TimeoutGranularity Value="1"/>
    <SimDelay Value="10"/>
    <LogLevel Value="Info"/>
    <MaxErrorsAllowed Value="100"/>
    <MaxErrorsAllowedPerChan Value="10"/>
  </Properties>
  <CallScripts>
    <Sender>
      <NOOP Label="BROXStartCall"/>
      <VARIABLE VariableName="$calls" Operation="+" Value="1"/>
      <MAKECALL Ani="5550100" Dnis="5550199" Timeout="50"/>
      <PLAY-MESSAGE Message="welcome" Timeout="50"/>
      <PLAY-MESSAGE Message="menu,options" Timeout="50"/>
      <PLAY-DTMF DTMFString="12#" Timeout="50"/>
      <HEAR NumberOfChars="2" Timeout="30" ClearDTMF="True"/>
      <COMPARE CompareFieldName="$calls" CompareWith="1" MatchLabel="First" NoMatchLabel="Later"/>
      <OUTPUT Label="First" Format="channel * first call" Values="$BROXChannelNumber"/>
      <GOTO DestLabel="Record"/>
      <OUTPUT Label="Later" Format="channel * call *" Values="$BROXChannelNumber:$calls"/>
      <RECORD Label="Record" Message="message" Terminate="#" Timeout="100"/>
      <HANGUP SendToType="Normal" Timeout="50"/>
      <OUTPUT Format="channel * call * done" Values="$BROXChannelNumber:$calls"/>
      <GOTO DestLabel="BROXEndCall"/>
      <OUTPUT Label="BROXError" Format="channel * call * error" Values="$BROXChannelNumber:$calls"/>
      <OUTPUT Label="BROXHangup" Format="channel * call * hangup" Values="$BROXChannelNumber:$calls"/>
      <NOOP Label="BROXEndCall"/>
    </Sender>
    <Receiver>
      <NOOP Label="BROXStartCall"/>
      <NOOP Label="BROXEndCall"/>
    </Receiver>
  </CallScripts>
</BROXScript>
XML

# shellcheck source=brox_console.sh
source "$(dirname "$0")/brox_console.sh"

# Start; once every channel has finished its second call, stop; once both
# threads have ended, exit.
brox_start "$work" -s -f calls.xml
brox_wait "Ready to start" || fail "never ready"
brox_type start
for channel in 1 2 3 4; do
    brox_wait "'channel $channel call 2 done'" || fail "channel $channel never finished its second call"
done
brox_stop_and_exit 2 || fail "the stop did not end both threads"
[ "$brox_code" -eq 155 ] || fail "exit code $brox_code, expected 155"

expect() {  # expect TEXT
    grep -qF -- "$1" out.txt || { fail "no '$1' in the output"; sed 's/^/    | /' out.txt; }
}

expect "Successfully loaded 'lom_sim.so'"
expect "Thread  1 ended."
expect "Thread  2 ended."
for channel in 1 2 3 4; do
    expect "'channel $channel first call'"
    expect "'channel $channel call 1 done'"
    expect "'channel $channel call 2'"
    expect "'channel $channel call 2 done'"
done
grep -q "error'" out.txt && fail "a call went to BROXError"
grep -q "hangup'" out.txt && fail "a call went to BROXHangup"
grep -q "!ERROR!" out.txt && fail "errors on the console"

# The commands' own lines, and no call with an error, in the worker logs.
logs=(logs/simcalls-t_*_01.txt)
for line in "Make call command on SendTo at" "Dial command on SendTo at" "Waiting 30/10 sec for 2 touchtones" \
            "Hangup command on SendTo at"; do
    grep -qF -- "$line" "${logs[@]}" || fail "no '$line' in the worker logs"
done
for channel in 1 2 3 4; do
    grep -h -- "--$(printf '%04d' "$channel") " "${logs[@]}" | grep -q -- "-Cmd #13 - 'Output command" ||
        fail "channel $channel never reached its done line"
done
if grep -h -- '----[1-9][0-9]*/' "${logs[@]}" | head -1 | grep -q .; then
    fail "a channel counted errors"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all lom_sim call checks passed"
