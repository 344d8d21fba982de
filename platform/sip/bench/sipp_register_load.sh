#!/bin/bash
# Registrations with digest per second: callwire's channels (Release build)
# registering with sipp as the registrar (every REGISTER challenged with
# 401, the answer checked by sipp's verifyauth, then 200). Passes when
# every registration was granted and sipp counted no failed call.
#   platform/sip/bench/sipp_register_load.sh [registrations] [channels] [release build folder]
set -euo pipefail
total=${1:-20000}
channels=${2:-64}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
rel=$(cd "${3:-$root/build/rel}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/callwire-register.XXXXXX")
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cd "$work"
sipp -sf "$root/platform/sip/tests/sipp/registrar_digest.xml" -i 127.0.0.1 -p "$port" -t u1 -m "$total" \
  -nostdin -max_socket 100 -timeout 180s -trace_stat -stf stats.csv > sipp.txt 2>&1 &
registrar=$!
for _ in $(seq 50); do
  python3 -c "import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('127.0.0.1', $port))" \
    2>/dev/null || break
  sleep 0.1
done
status=0
"$rel/bin/sip_register_load" "$port" "$total" "$channels" || status=$?
wait "$registrar" || status=$?
last=$(tail -1 stats.csv)
header=$(head -1 stats.csv)
field() { echo "$header" | tr ';' '\n' | grep -n "^$1$" | cut -d: -f1; }
ok=$(echo "$last" | cut -d';' -f"$(field SuccessfulCall\(C\))")
failed=$(echo "$last" | cut -d';' -f"$(field FailedCall\(C\))")
echo "sipp: $ok registrations checked and granted, $failed failed (work folder $work)"
[ "$status" -eq 0 ] && [ "$failed" -eq 0 ]
