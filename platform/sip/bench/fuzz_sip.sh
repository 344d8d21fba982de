#!/bin/bash
# Fuzzes callwire's message checks and TCP framer with libFuzzer for a
# bounded time; not part of CI. The fuzz build and run are dev/fuzz.sh's
# (build/fuzz, clang, crash files under build/fuzz/run/fuzz_sip/).
#   platform/sip/bench/fuzz_sip.sh [seconds]
exec "$(cd "$(dirname "$0")/../../.." && pwd)/dev/fuzz.sh" "${1:-60}" fuzz_sip
