#!/bin/bash
# Out-of-dialog OPTIONS answered per second: callwire in the channel layer's
# host program (classhost, Release build) against sipp sending OPTIONS at a
# fixed rate over UDP for a fixed time. Passes when every OPTIONS got its 200.
#   platform/sip/bench/sipp_options_load.sh <rate per second> [seconds] [channels] [release build folder]
set -euo pipefail
rate=${1:?rate per second}
seconds=${2:-30}
channels=${3:-256}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
rel=$(cd "${4:-$root/build/rel}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/callwire-load.XXXXXX")
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/class.xml" <<XML
<ClassConfig><Configuration Name="sipload"><Log Level="Warning"/>
<Sip UdpPort="$port" TcpPort="$port" ViaIp="127.0.0.1"/>
<Services><Lines Instance="siplines" CallControl="callwire"/></Services></Configuration></ClassConfig>
XML
cd "$work"
mkfifo commands
"$rel/bin/classhost" sipload "$channels" < commands > events.txt 2> errors.txt &
host=$!
exec 3> commands
for ((i = 0; i < channels; i++)); do echo "wait $i" >&3; done
sleep 1
calls=$((rate * seconds))
status=0
sipp -sf "$root/tests/e2e/sipp/options.xml" -i 127.0.0.1 -t u1 -r "$rate" -m "$calls" -l $((rate * 2)) \
  -nostdin -max_socket 100 -timeout $((seconds + 30))s -timeout_error -trace_stat -stf stats.csv \
  127.0.0.1:"$port" > sipp.txt 2>&1 || status=$?
echo quit >&3
exec 3>&-
wait "$host" || true
last=$(tail -1 stats.csv)
header=$(head -1 stats.csv)
field() { echo "$header" | tr ';' '\n' | grep -n "^$1$" | cut -d: -f1; }
ok=$(echo "$last" | cut -d';' -f"$(field SuccessfulCall\(C\))")
failed=$(echo "$last" | cut -d';' -f"$(field FailedCall\(C\))")
elapsed=$(echo "$last" | cut -d';' -f"$(field ElapsedTime\(C\))")
echo "callwire OPTIONS load: rate $rate/s for ${seconds}s, $channels channels: $ok answered, $failed failed, elapsed $elapsed, sipp exit $status"
[ -n "${KEEP:-}" ] || rm -rf "$work"
[ "$status" -eq 0 ] && [ "$failed" = "0" ]
