#!/usr/bin/env bash
# Builds the engine's fuzz targets with clang's libFuzzer (plus ASan and
# UBSan) and runs each for a bounded time on a copy of its corpus. Outside
# CI. Needs a plain (not sanitized) Release build of the libraries:
#   cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=Release && cmake --build build/rel --target brox_lib tarn_lib
# Usage: engine/fuzz/run_fuzz.sh [seconds per target, default 60] [build folder, default build/rel]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-60}
build=$(cd "${2:-$root/build/rel}" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
libs=$(find "$build" -name 'brox_lib.so' -printf '%h\n' | head -1)
tarn=$(find "$build" -name 'tarn_lib.so' -printf '%h\n' | head -1)
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I"$root/engine" -I"$root/engine/commands" -I"$root/foundation")
xerces_flags=$(pkg-config --cflags xerces-c 2>/dev/null || true)

build_target() {  # name, sources...
    local name=$1
    shift
    clang++ "${flags[@]}" $xerces_flags "$@" -o "$out/$name" -L"$libs" -L"$tarn" -l:brox_lib.so -l:tarn_lib.so \
        -Wl,-rpath,"$libs:$tarn"
}
build_target fuzz_datagram "$here/fuzz_datagram.cpp" "$root/engine/BroxMessage.cpp"
build_target fuzz_http "$here/fuzz_http.cpp" "$root/engine/HttpRequest.cpp"
build_target fuzz_mgcp "$here/fuzz_mgcp.cpp" "$root/engine/BroxMessage.cpp" "$root/engine/MgcpExchanger.cpp"

status=0
for target in datagram http mgcp; do
    mkdir -p "$out/corpus-$target"
    cp "$here/corpus/$target"/* "$out/corpus-$target/"
    echo "== fuzz_$target for ${seconds}s"
    result=0
    (cd "$out" && ./fuzz_$target -max_total_time="$seconds" -max_len=12000 -print_final_stats=1 \
        "corpus-$target" > "$out/$target.log" 2>&1) || result=$?
    grep -E "stat::number_of_executed_units|^Done|ERROR|SUMMARY" "$out/$target.log" || true
    if [ "$result" -ne 0 ] || ls "$out"/crash-* "$out"/leak-* "$out"/timeout-* > /dev/null 2>&1; then
        echo "fuzz_$target: a crash was found (exit $result)"; status=1
        tail -30 "$out/$target.log"
        cp "$out"/crash-* "$out"/leak-* "$out"/timeout-* "$here/" 2>/dev/null || true
    else
        echo "fuzz_$target: 0 crashes"
    fi
done
exit $status
