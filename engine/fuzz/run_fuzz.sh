#!/usr/bin/env bash
# Fuzzes the engine's parsers (datagrams, HTTP requests, MGCP replies,
# console lines) with libFuzzer for a bounded time each; outside CI. The
# fuzz build and run are dev/fuzz.sh's (build/fuzz, clang, crash files under
# build/fuzz/run/<target>/, never in the source tree).
#   engine/fuzz/run_fuzz.sh [seconds per target, default 60]
exec "$(cd "$(dirname "$0")/../.." && pwd)/dev/fuzz.sh" "${1:-60}" fuzz_datagram fuzz_http fuzz_mgcp fuzz_console
