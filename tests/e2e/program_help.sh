#!/usr/bin/env bash
# Every program's command line as a newcomer first tries it: -h and --help
# print the usage ("Usage: <program> ...") on standard output and exit 0; a
# bad argument prints one line naming the problem ("<program>: ...") and the
# usage on standard error and exits 2. Neither writes a file (the program
# runs in an empty folder that must stay empty), needs a display (none is
# set) or prints the host's MAC addresses.
#   tests/e2e/program_help.sh NAME=PATH...   e.g. wellhost=build/asan/bin/wellhost
# Programs not named are left out (a build without Qt has no pelk or eater).
set -u
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
declare -A program=()
for pair in "$@"; do program[${pair%%=*}]=$(realpath "${pair#*=}"); done
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

# The table: program, expected exit code, the words after its name. Code 0
# rows ask for help; code 2 rows are bad command lines.
rows=(
    "wellhost 0 --help"
    "wellhost 0 -h"
    "wellhost 0 well --help"
    "wellhost 2 --bogus"
    "wellhost 2"
    "wellhost 2 well --udp notaport"
    "wellhost 2 well other"
    "mrcp 0 --help"
    "mrcp 0 -h"
    "mrcp 2 --bogus"
    "mrcp 2 mrcp other"
    "pelk 0 --help"
    "pelk 0 -h"
    "pelk 2 notaport"
    "pelk 2 70000"
    "pelk 2 --bogus"
    "eater 0 --help"
    "eater 0 -h"
    "eater 2 --bogus"
    "eater 2 26560"
    "vxirun 0 --help"
    "vxirun 0 -h"
    "vxirun 2 --bogus page.vxml"
    "vxirun 2"
    "vxirun 2 --digits"
    "brox 0 --help"
    "brox 0 -h"
    "brox 2 --bogus"
    "brox 2 -x"
)

# A MAC address as the network adapters' list shows it.
mac='([0-9A-Fa-f]{2}[:-]){5}[0-9A-Fa-f]{2}'
tried=0
for row in "${rows[@]}"; do
    read -r name code words <<<"$row"
    [ -n "${program[$name]:-}" ] || continue
    tried=$((tried + 1))
    folder="$work/$tried"
    mkdir -p "$folder"
    # shellcheck disable=SC2086
    (cd "$folder" && exec timeout 30 "${program[$name]}" $words </dev/null >"$work/out" 2>"$work/err")
    got=$?
    case_text="$name $words"
    [ "$got" = "$code" ] || fail "$case_text: exit $got, not $code; output: $(cat "$work/out" "$work/err")"
    written=$(cd "$folder" && find . -mindepth 1 | head -5 | tr '\n' ' ')
    [ -z "$written" ] || fail "$case_text: wrote $written"
    ! grep -qE "$mac" "$work/out" "$work/err" || fail "$case_text: a MAC address on the console"
    if [ "$code" = 0 ]; then
        head -1 "$work/out" | grep -q "^Usage: $name\b" || fail "$case_text: no 'Usage: $name' first on standard output: $(cat "$work/out")"
        [ ! -s "$work/err" ] || fail "$case_text: standard error: $(cat "$work/err")"
    else
        [ ! -s "$work/out" ] || fail "$case_text: standard output: $(cat "$work/out")"
        first=$(head -1 "$work/err")
        [[ "$first" == "$name: "* ]] || fail "$case_text: the first line is not '$name: <problem>': $first"
        sed -n 2p "$work/err" | grep -q "^Usage: $name\b" || fail "$case_text: no usage after the problem: $(cat "$work/err")"
    fi
done
[ "$tried" -gt 0 ] || fail "no program given"
if [ "$failures" -gt 0 ]; then
    echo "$failures failures in $tried command lines"
    exit 1
fi
echo "program_help: $tried command lines answered as they should"
