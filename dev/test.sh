#!/usr/bin/env bash
# Builds every module with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test. With --tsan, builds with ThreadSanitizer instead.
#   dev/test.sh            ASan + UBSan, all tests
#   dev/test.sh --tsan     TSan, all tests
#   dev/test.sh -L foundation   (extra arguments go to ctest)
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
    -h | --help)
        echo "Usage: dev/test.sh [--tsan] [ctest options]   build (ASan+UBSan, or TSan) and run every test"
        exit 0 ;;
esac
bash dev/deps.sh

mode=asan
if [ "${1:-}" = "--tsan" ]; then mode=tsan; shift; fi
jobs=$(nproc)
build="build/$mode"
if [ "$mode" = tsan ]; then
    flags=(-DVESK_TSAN=ON)
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
else
    flags=(-DVESK_SANITIZE=ON)
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1 ${ASAN_OPTIONS:-}"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1 ${UBSAN_OPTIONS:-}"
fi
# One build of a folder at a time: another dev script building it makes this
# one wait.
mkdir -p build
exec 8>"build/$mode.lock"
if ! flock -n 8; then
    echo "test: waiting for the build in $build (another dev script is building it)"
    flock 8
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BENCH=ON "${flags[@]}"
cmake --build "$build" -j"$jobs"
flock -u 8
cd "$build"
ctest -j"$jobs" --output-on-failure --timeout 300 "$@"
