#!/usr/bin/env bash
# Builds every fuzz target (clang's libFuzzer, everything with ASan and
# UBSan, in build/fuzz) and runs each for a bounded time, two at a time, on
# a copy of its seed corpus. Outside CI. Crash, leak and time-out files stay
# under build/fuzz/run/<target>/ (never in the source tree).
#   dev/fuzz.sh [seconds per target, default 60] [target ...]
# Prints per target the executions, and crash files found; exit 1 on any.
set -euo pipefail
vesk_name=fuzz
# shellcheck source=lib/engine.sh
source "$(dirname "$0")/lib/engine.sh"
usage() {
    cat <<'EOF'
Usage: dev/fuzz.sh [seconds per target, default 60] [target ...]

Builds every fuzz target (clang's libFuzzer, everything with ASan and UBSan,
in build/fuzz) and runs each for a bounded time, two at a time, on a copy of
its seed corpus. Crash, leak and time-out files stay under
build/fuzz/run/<target>/. Prints per target the executions and the crash
files found; exit 1 on any.
EOF
}
for word in "$@"; do
    case "$word" in
        -h | --help) usage; exit 0 ;;
        -*) vesk_usage_error "unknown option '$word' (see --help)" ;;
    esac
done
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
vesk_uint "seconds per target" "$seconds" 1 86400
shift || true
build="$root/build/fuzz"
command -v clang++ > /dev/null || { echo "clang++ is needed (apt-get install clang)"; exit 2; }
if [ ! -f "$build/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_FUZZ=ON \
        -DVESK_TESTS=OFF -DVESK_BENCH=OFF > "$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 2; }
fi
cmake --build "$build" -j2 --target fuzz_all > "$build/build.log" 2>&1 || { tail -40 "$build/build.log"; exit 2; }

# Seed corpora: a target's own folder when it has one.
seeds() {
    case "$1" in
        fuzz_sip|fuzz_framing) echo "$root/platform/sip/bench/fuzz_corpus" ;;
        fuzz_datagram) echo "$root/engine/fuzz/corpus/datagram" ;;
        fuzz_http) echo "$root/engine/fuzz/corpus/http" ;;
        fuzz_mgcp) echo "$root/engine/fuzz/corpus/mgcp" ;;
        *) echo "$root/dev/fuzz/corpus/${1#fuzz_}" ;;
    esac
}

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=($(cd "$build/fuzz" && ls fuzz_* | sort))
run_one() {
    local target=$1 seconds=$2 build=$3
    local dir="$build/run/$target"
    rm -rf "$dir/corpus"
    mkdir -p "$dir/corpus"
    local from
    from=$(seeds "$target")
    [ -d "$from" ] && cp "$from"/* "$dir/corpus/" 2> /dev/null || true
    # Leaks are reported at the end of a run; a hang is one input over 10 s.
    (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -max_len=16384 -print_final_stats=1 -artifact_prefix="$dir/" corpus \
        > "$dir/log.txt" 2>&1) || true
    local runs crashes
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log.txt" | grep -o '[0-9]*$' || echo 0)
    crashes=$( (ls "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* 2> /dev/null || true) | wc -l)
    printf '%-18s %12s executions  %d crash files%s\n' "$target" "${runs:-0}" "$crashes" \
        "$([ "$crashes" -gt 0 ] && echo " in $dir" || true)"
}
export -f run_one seeds
export root
printf '%s\n' "${targets[@]}" | xargs -P 2 -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$build" | tee "$build/summary.txt"
! grep -q '[1-9][0-9]* crash files' "$build/summary.txt"
