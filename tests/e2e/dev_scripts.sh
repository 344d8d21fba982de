#!/usr/bin/env bash
# The dev scripts as a newcomer first meets them: --help prints the usage and
# exits 0 without building; a missing or bad value is one line naming the
# option, exit 2, nothing started; two builds of one folder at once run one
# after the other, the second saying it waits. With VXIRUN, the page runner's
# --help and its refusal of a bad command line too.
#   tests/e2e/dev_scripts.sh [VXIRUN]
set -u
root="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=lib/wait.sh
source "$root/tests/e2e/lib/wait.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A cmake that must not run: a call is noted.
mkdir -p "$work/stub"
cat >"$work/stub/cmake" <<STUB
#!/bin/sh
echo "\$@" >>"$work/cmake-called"
exit 1
STUB
chmod +x "$work/stub/cmake"
export PATH="$work/stub:$PATH"
unset VESK_BIN VESK_WORK

# expect CODE PATTERN SCRIPT ARGS...: the exit code, one line matching PATTERN
# (the usage when CODE is 0), and no build.
expect() {
    local code="$1" pattern="$2"
    shift 2
    local out
    out=$(cd "$work" && timeout 60 "$@" 2>&1)
    local got=$?
    [ "$got" = "$code" ] || fail "$*: exit $got, not $code: $out"
    printf '%s\n' "$out" | grep -qE -- "$pattern" || fail "$*: no line '$pattern' in: $out"
    if [ "$code" != 0 ] && [ "$(printf '%s\n' "$out" | grep -c .)" != 1 ]; then
        fail "$*: more than one line: $out"
    fi
    [ ! -e "$work/cmake-called" ] || { fail "$*: it built ($(cat "$work/cmake-called"))"; rm -f "$work/cmake-called"; }
}

for script in main.sh sim-demo.sh test.sh deps.sh mrcp-server.sh run.sh fuzz.sh; do
    expect 0 '^Usage: dev/' bash "$root/dev/$script" --help
done
expect 2 "^fuzz: unknown option '-x'" bash "$root/dev/fuzz.sh" -x
expect 0 '^Usage: dev/sip-peer\.sh answer' bash "$root/dev/sip-peer.sh" --help
expect 0 '^Usage: dev/sip-peer\.sh answer' bash "$root/dev/sip-peer.sh" call 127.0.0.1:5060 --help
expect 0 '^Usage: dev/sip-peer\.sh answer' bash "$root/dev/sip-peer.sh" answer --port abc --help
expect 0 'free_port\.py sip' python3 "$root/dev/free_port.py" --help
# free_port.py: a block larger than all ports is refused with the reason;
# one too large for the RTP range is an even block from 1024 up, below the
# ports the system hands out unless it says how far it reaches into them;
# --avoid keeps a port out of another program's block.
expect 3 'do not fit between 1024 and 65535' python3 "$root/dev/free_port.py" rtp 70000
ephemeral=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range)
large=$((ephemeral - 20000 + 2))
if [ "$large" -gt 2 ]; then
    # (Other programs' ports may leave no such block free: then none.) The
    # block is written down in a folder of the test's own: nobody binds it.
    base=$(TMPDIR="$work" python3 "$root/dev/free_port.py" rtp "$large" 2>"$work/free_port.err")
    if [ -n "$base" ]; then
        [ $((base % 2)) = 0 ] && [ "$base" -ge 1024 ] || fail "free_port.py rtp $large: $base is no even block from 1024"
        [ $((base + large)) -le "$ephemeral" ] || grep -q "ip_local_port_range" "$work/free_port.err" ||
            fail "free_port.py rtp $large: $base reaches into the system's ports unsaid"
    else
        grep -q "no free port" "$work/free_port.err" || fail "free_port.py rtp $large: $(cat "$work/free_port.err")"
    fi
fi
for kind in sip "rtp 4"; do
    # shellcheck disable=SC2086
    port=$(TMPDIR="$work" python3 "$root/dev/free_port.py" $kind --avoid 16000:8000)
    [ -n "$port" ] && { [ "$port" -lt 16000 ] || [ "$port" -ge 24000 ]; } ||
        fail "free_port.py $kind --avoid 16000:8000: '$port' lies in the block"
done
if [ -n "${1:-}" ]; then
    expect 0 '^Usage: vxirun ' "$1" --help
    [ -z "$(cd "$work" && "$1" --help 2>&1 >/dev/null)" ] || fail "vxirun --help: usage not on standard output alone"
    out=$(cd "$work" && "$1" --digits 2>/dev/null)
    got=$?
    [ "$got" = 2 ] && [ -z "$out" ] || fail "vxirun --digits without a value: exit $got, standard output '$out'"
fi

expect 2 "^mrcp-server: --port needs a whole number from 1 to 65535, not 'abc'$" bash "$root/dev/mrcp-server.sh" --port abc
expect 2 '^mrcp-server: --sip-port needs a value$' bash "$root/dev/mrcp-server.sh" --sip-port
expect 2 "^mrcp-server: --engines is test or real, not 'fast'$" bash "$root/dev/mrcp-server.sh" --engines fast
expect 2 "^main: --calls needs a whole number from 1 to 100000, not '0'$" bash "$root/dev/main.sh" --calls 0
expect 2 "^main: unknown option '--call'" bash "$root/dev/main.sh" --call 3
expect 2 "^sip-peer: --channels needs a whole number from 2 to 100000, not 'x'$" bash "$root/dev/sip-peer.sh" answer --channels x
expect 2 "^sip-peer: --port needs a whole number from 1 to 65535, not '70000'$" bash "$root/dev/sip-peer.sh" answer --port 70000
expect 2 "^sip-peer: --rate needs a number above 0, not '0'$" bash "$root/dev/sip-peer.sh" call h:1 --rate 0
expect 2 '^sip-peer: call needs a TARGET' bash "$root/dev/sip-peer.sh" call
expect 2 "^sip-peer: unknown mode 'dial'" bash "$root/dev/sip-peer.sh" dial
expect 2 "^sip-peer: --digits needs 1 to 32 of 0-9, \* and #, not '12a'$" bash "$root/dev/sip-peer.sh" call h:1 --digits 12a
expect 2 "^sim-demo: unknown option '-x'" bash "$root/dev/sim-demo.sh" -x
expect 2 "^deps: no options but --help" bash "$root/dev/deps.sh" --all
expect 2 "^run: --duration needs a number above 0, not 'soon'$" bash "$root/dev/run.sh" x.xml --duration soon
expect 2 "^run: --rate needs a number above 0, not 'fast'$" bash "$root/dev/run.sh" x.xml --rate fast
expect 2 "^run: --max-calls-at-once needs a whole number from 1 to 100000, not '0'$" bash "$root/dev/run.sh" x.xml --max-calls-at-once 0
expect 2 "^fuzz: seconds per target needs a whole number from 1 to 86400, not 'soon'$" bash "$root/dev/fuzz.sh" soon
# The VoiceXML example's start command.
example="$root/docs/examples/voicexml/run.sh"
expect 0 '^Usage: docs/examples/voicexml/run\.sh' bash "$example" --help
expect 2 "^voicexml: --tts is flite or testtone, not 'espeak'$" bash "$example" --tts espeak
expect 2 "^voicexml: --sip-port needs a whole number from 1 to 65535, not '0'$" bash "$example" --sip-port 0
expect 2 "^voicexml: the SIP, HTTP and MRCP ports must differ$" bash "$example" --sip-port 8080
expect 2 "^voicexml: unknown option '--bogus'" bash "$example" --bogus
[ -x "$example" ] || fail "${example#"$root"/} is not executable"

# The README runs the dev scripts by their names: each may be run so.
for script in "$root"/dev/*.sh "$root"/dev/*.py; do
    [ -x "$script" ] || fail "${script#"$root"/} is not executable"
done

# Two builds of one folder: the shared build step in a tree of its own,
# with a cmake that takes a moment and notes when it runs.
tree="$work/tree"
mkdir -p "$tree/dev/lib"
cp "$root/dev/lib/engine.sh" "$tree/dev/lib/"
printf '#!/bin/sh\nexit 0\n' >"$tree/dev/deps.sh"
cat >"$work/stub/cmake" <<STUB
#!/usr/bin/env bash
echo "start \$\$" >>"$work/builds"
# The build holds its folder until the second script says it waits (at most 10 s).
source "$root/tests/e2e/lib/wait.sh"
file_until "$work/build2.out" "waiting for the build" 10
echo "end \$\$" >>"$work/builds"
STUB
build() { bash -c "vesk_name=build$1; source '$tree/dev/lib/engine.sh'; vesk_build brox; echo built" >"$work/build$1.out" 2>&1; }
build 1 &
first=$!
# The second starts once the first holds the lock (its cmake has started).
file_until "$work/builds" start 5
build 2
wait "$first"
grep -q '^build2: waiting for the build in build/release (another dev script is building it)$' "$work/build2.out" ||
    fail "the second build did not say it waits: $(cat "$work/build2.out")"
grep -q '^built$' "$work/build1.out" && grep -q '^built$' "$work/build2.out" || fail "a build did not finish"
# start/end pairs never interleave: each cmake run ends before the next starts.
awk '/^start/ { if (open) bad = 1; open = 1 } /^end/ { open = 0 } END { exit bad }' "$work/builds" ||
    fail "two builds ran at once: $(tr '\n' ' ' <"$work/builds")"

# The compiler's words go to build/release/build.log: warnings stay there,
# a failed build shows the end of the log.
cat >"$work/stub/cmake" <<'STUB'
#!/bin/sh
case "$*" in *--build*) ;; *) exit 0 ;; esac
echo "compiling: warning: noise"
[ -z "${STUB_FAIL:-}" ] && exit 0
echo "compiling: error: broken" >&2
exit 1
STUB
build 3
grep -q 'noise' "$work/build3.out" && fail "the build's warnings were shown: $(cat "$work/build3.out")"
grep -q 'noise' "$tree/build/release/build.log" || fail "no build log: $(ls "$tree/build/release")"
out=$(bash -c "vesk_name=build4; source '$tree/dev/lib/engine.sh'; STUB_FAIL=1 vesk_build brox; echo built" 2>&1)
code=$?
[ "$code" = 2 ] || fail "a failed build: exit $code, not 2: $out"
printf '%s\n' "$out" | grep -q '^build4: the build failed; the end of build/release/build.log:$' ||
    fail "a failed build is not said: $out"
printf '%s\n' "$out" | grep -q 'error: broken' || fail "a failed build's error is not shown: $out"

if [ "$failures" -ne 0 ]; then
    echo "dev_scripts: $failures failure(s)"
    exit 1
fi
echo "dev_scripts: ok"
