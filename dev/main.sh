#!/usr/bin/env bash
# Builds the suite (optimised) and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash dev/deps.sh
build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF -DVESK_BENCH=ON
cmake --build "$build" -j"$(nproc)"
if [ -x "$build/bin/brox" ]; then
    exec "$build/bin/brox" "$@"
fi
echo "Built the foundation library ($build/bin/tarn_lib.so) and its benchmark ($build/bin/tarn_bench)."
echo "The engine program brox is not part of this build yet: there is no call script to run."
