#!/usr/bin/env bash
# Builds the suite (optimised) and runs the lom_sim demo: the engine program
# brox on the embedded demo call script (plugins/sim/demo/sim-demo.xml) with
# the simulated application lom_sim, 2 worker threads x 2 channels, as a
# receiver (it starts by itself); after a few seconds of calls it is told to
# stop and exit, and shows what happened.
#   dev/sim-demo.sh      run the demo for 5 seconds, then stop and exit
#   dev/sim-demo.sh -i   load the demo and stay at the engine's console
#                        (type start, status, stop, exit)
set -euo pipefail
vesk_name=sim-demo
# shellcheck source=lib/engine.sh
source "$(dirname "$0")/lib/engine.sh"
trap - PIPE  # the console lines below end with the engine
cd "$vesk_root"
case "${1:-}" in
    -h | --help)
        echo "Usage: dev/sim-demo.sh [-i]   the lom_sim demo for 5 s (-i: stay at the engine's console)"
        exit 0 ;;
    "" | -i) ;;
    *) vesk_usage_error "unknown option '$1' (see --help)" ;;
esac
vesk_build
build=build/release

work="$build/demo"
rm -rf "$work"
mkdir -p "$work/scripts"
cp plugins/sim/demo/sim-demo.xml "$work/scripts/"
cd "$work"
if [ "${1:-}" = "-i" ]; then
    exec "$vesk_bin/brox" -s -f sim-demo.xml
fi
echo "--- brox -r -f sim-demo.xml (in $work) ---"
set +e
{
    sleep 5
    printf 'status\nstop\n'
    # "exit" is refused while the script still runs; ask once a second.
    for _ in $(seq 1 30); do printf 'exit\n'; sleep 1; done
} | "$vesk_bin/brox" -r -f sim-demo.xml
code=$?
set -e
echo "--- brox ended with exit code $code (155: its end at the console's exit); logs in $work/logs ---"
grep -h "Number of calls\|calls" logs/simdemo-t_*_01.txt 2>/dev/null | tail -4 || true
[ "$code" -eq 155 ]
