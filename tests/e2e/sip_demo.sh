#!/usr/bin/env bash
# The SIP demo (dev/main.sh) with the programs of BINDIR: every call
# connects and ends, the answering engine hears "123#" on each, and each of
# its recordings of the caller lasts about the caller's prompt (it stops at
# the first digit, sent right after the prompt).
#   tests/e2e/sip_demo.sh BINDIR
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$(cd "${1:?usage: sip_demo.sh BINDIR}" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/vesk-sip-demo-XXXXXX")"
out="$work/demo.out"
fail() {
    echo "sip_demo: $*" >&2
    cat "$out" >&2
    echo "(kept in $work)" >&2
    exit 1
}
VESK_BIN="$bin" VESK_WORK="$work/demo" bash "$root/dev/main.sh" --calls 2 >"$out" 2>&1 || fail "the demo failed"
grep -q "^calls 2 connected 2 failed 0$" "$out" || fail "not every call connected and ended"
[ "$(grep -c "digits '123#'" "$out")" = 2 ] || fail "123# not heard on every call"
prompt=$(sed -n "s/^the caller's prompt: \([0-9.]*\) s$/\1/p" "$out")
[ -n "$prompt" ] || fail "no prompt length"
lengths=$(sed -n "s/.*recording .*wav \([0-9.]*\) s$/\1/p" "$out")
[ "$(echo "$lengths" | grep -c .)" = 2 ] || fail "not two recordings"
for length in $lengths; do
    awk "BEGIN{d = $length - $prompt; exit !(d > -0.5 && d < 0.5)}" ||
        fail "a recording of $length s for a prompt of $prompt s"
done
rm -rf "$work"
echo "sip_demo: ok (prompt $prompt s, recordings $(echo $lengths))"
