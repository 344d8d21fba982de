#!/bin/bash
# Fuzzes callwire's message checks and TCP framer with libFuzzer (clang from
# Debian) for a bounded time; not part of CI.
#   platform/sip/bench/fuzz_sip.sh [seconds] [release build folder]
# Needs a Release build of the suite (for tarn_lib and the channel layer):
#   cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=Release && cmake --build build/rel --target callwire
# Prints libFuzzer's summary: executions, and any crash (kept as crash-*).
set -euo pipefail
seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
rel=$(cd "${2:-$root/build/rel}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/callwire-fuzz.XXXXXX")
corpus="$work/corpus"
mkdir -p "$corpus"
cp "$here"/fuzz_corpus/* "$corpus"/
sip="$root/platform/sip"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer \
  -I"$sip" -I"$root/outside/class" -I"$root/foundation" \
  "$here/fuzz_sip.cpp" "$sip/PlatformSipText.cpp" "$sip/SipEvent.cpp" "$sip/TcpClientFrame.cpp" \
  "$sip/PlatformSipRouting.cpp" "$sip/SipLog.cpp" \
  -L"$rel/bin" -Wl,-rpath,"$rel/bin" -l:callwire.so -lclass -l:tarn_lib.so -o "$work/fuzz_sip"
cd "$work"
./fuzz_sip -max_total_time="$seconds" -print_final_stats=1 -max_len=8192 "$corpus" 2>&1 | tail -25
crashes=$( (ls crash-* leak-* timeout-* 2>/dev/null || true) | wc -l)
echo "callwire fuzz: $crashes crash files in $work"
[ "$crashes" -eq 0 ]
