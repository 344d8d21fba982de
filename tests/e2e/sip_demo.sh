#!/usr/bin/env bash
# The SIP demo (dev/main.sh) with the programs of BINDIR, 12 calls (more
# than the answering engine has channels at once, so channels take second
# calls): every call connects and ends, the answering engine hears "123#" on
# each, and each of its recordings of the caller lasts about the caller's
# prompt (it stops at the first digit, sent right after the prompt). With
# dumpcap and tshark at hand, the capture shows the telephone events of each
# call one at a time: each event's first packet at least 50 ms after the one
# before, and no packet of an earlier event after a later one began.
#   tests/e2e/sip_demo.sh BINDIR
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$(cd "${1:?usage: sip_demo.sh BINDIR}" && pwd)"
calls=12
work="$(mktemp -d "${TMPDIR:-/tmp}/vesk-sip-demo-XXXXXX")"
out="$work/demo.out"
capture_pid=""
stop_capture() {
    [ -n "$capture_pid" ] || return 0
    kill -INT "$capture_pid" 2>/dev/null || true
    wait "$capture_pid" 2>/dev/null || true
    capture_pid=""
}
trap stop_capture EXIT
fail() {
    echo "sip_demo: $*" >&2
    cat "$out" >&2
    echo "(kept in $work)" >&2
    exit 1
}

# Headers are enough: what the events are and when they left.
capture=""
if command -v dumpcap >/dev/null && command -v tshark >/dev/null; then
    capture="$work/demo.pcapng"
    dumpcap -q -i lo -f udp -s 96 -w "$capture" 2>"$work/dumpcap.err" &
    capture_pid=$!
    for _ in $(seq 1 100); do
        grep -q "Capturing on" "$work/dumpcap.err" 2>/dev/null && break
        sleep 0.1
    done
    grep -q "Capturing on" "$work/dumpcap.err" || { cat "$work/dumpcap.err" >&2; fail "dumpcap did not start"; }
fi

VESK_BIN="$bin" VESK_WORK="$work/demo" bash "$root/dev/main.sh" --calls "$calls" >"$out" 2>&1 || fail "the demo failed"
sleep 0.5  # the last packets reach the capture
stop_capture
grep -q "^calls $calls connected $calls failed 0$" "$out" || fail "not every call connected and ended"
[ "$(grep -c "digits '123#'" "$out")" = "$calls" ] || fail "123# not heard on every call"
prompt=$(sed -n "s/^the caller's prompt: \([0-9.]*\) s$/\1/p" "$out")
[ -n "$prompt" ] || fail "no prompt length"
lengths=$(sed -n "s/.*recording .*wav \([0-9.]*\) s$/\1/p" "$out")
[ "$(echo "$lengths" | grep -c .)" = "$calls" ] || fail "not $calls recordings"
for length in $lengths; do
    awk "BEGIN{d = $length - $prompt; exit !(d > -0.5 && d < 0.5)}" ||
        fail "a recording of $length s for a prompt of $prompt s"
done

if [ -n "$capture" ]; then
    # The answering engine's RTP ports: where the events went.
    read -r base channels < <(sed -n 's/.*answering on .*, \([0-9]*\) channels, RTP ports from \([0-9]*\)$/\2 \1/p' \
        "$work/demo/answer.out" | head -1)
    [ -n "${base:-}" ] || fail "no RTP port base in the answerer's output"
    filter="rtpevent && udp.dstport >= $base && udp.dstport <= $((base + 2 * channels + 4))"
    tshark -r "$capture" -o rtp.heuristic_rtp:TRUE -Y "$filter" -T fields -e frame.time_relative \
        -e udp.srcport -e udp.dstport -e rtp.timestamp -e rtpevent.event_id >"$work/events.txt" ||
        fail "tshark could not read the capture"
    # Per stream (a call: its source and destination ports): each event's first packet 50 ms or more
    # after the one before, no packet of an older event once a newer began,
    # and the events 1, 2, 3, 11 on every call.
    verdict=$(awk -v calls="$calls" '
        { key = $2 " " $3; ts = $4 + 0 }
        !(key in last) { last[key] = -1; streams++ }
        ts != last[key] {
            if (last[key] >= 0 && ts < last[key]) { bad = bad "an older event after a newer on " key "\n" }
            if (last[key] >= 0 && $1 - start[key] < 0.050) {
                bad = bad sprintf("events %.1f ms apart on %s\n", ($1 - start[key]) * 1000, key)
            }
            last[key] = ts; start[key] = $1; codes[key] = codes[key] $5 ","
        }
        END {
            for (k in codes) if (codes[k] != "1,2,3,11,") bad = bad "events " codes[k] " on " k "\n"
            if (streams != calls) bad = bad streams " streams of events for " calls " calls\n"
            printf "%s", bad
        }' "$work/events.txt")
    [ -z "$verdict" ] || fail "telephone events not one at a time: $verdict"
    echo "sip_demo: the capture shows the events of $calls calls one at a time, 1 2 3 #"
fi
rm -rf "$work"
echo "sip_demo: ok ($calls calls, prompt $prompt s, recordings $(echo $lengths))"
