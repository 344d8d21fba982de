#!/usr/bin/env bash
# Builds the suite (optimised) and runs its main job: the engine program
# brox on the embedded default call script (engine_app/demo).
#   dev/main.sh              load and check the default script, then exit
#   dev/main.sh -i           the same, then stay at the engine's console
set -euo pipefail
cd "$(dirname "$0")/.."
bash dev/deps.sh
build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF -DVESK_BENCH=ON
cmake --build "$build" -j"$(nproc)"

work="$build/demo"
mkdir -p "$work/scripts"
cp engine_app/demo/brox-script.xml "$work/scripts/"
cd "$work"
echo "--- brox -s -f brox-script.xml (in $work) ---"
if [ "${1:-}" = "-i" ]; then
    exec "../bin/brox" -s -f brox-script.xml
fi
set +e
printf 'help\nexit\n' | "../bin/brox" -s -f brox-script.xml
code=$?
echo "--- brox ended with exit code $code; its logs are in $work/logs ---"
[ "$code" -eq 155 ]
