#!/usr/bin/env bash
# The SIP demo (dev/main.sh) with the programs of BINDIR, 12 calls (more
# than the answering engine has channels, so channels take second calls):
# every call connects and ends, the answering engine hears "123#" on each
# (on a channel's second call too), and each of its recordings of the
# caller covers the call: the caller's prompt, then the 2 s of silence
# before the caller hangs up, as long as it ran by the channel's log. With dumpcap and tshark at hand, the capture
# shows what the answering engine received, by the packets' own numbers
# (tests/e2e/rtp_capture.py): on each call the telephone events 1, 2, 3, #
# one at a time, each whole, after the caller's audio, nothing lost.
#   tests/e2e/sip_demo.sh BINDIR
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=lib/wait.sh
source "$root/tests/e2e/lib/wait.sh"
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
    exec {capture_fd}<&-
}
trap stop_capture EXIT
fail() {
    echo "sip_demo: $*" >&2
    cat "$out" >&2
    echo "(kept in $work)" >&2
    exit 1
}

# The answerer's RTP ports: a free block of ours, the only ports captured
# (other tests on the machine may send much more on loopback). Headers are
# enough: what the events are and when they left.
base=$(python3 "$root/dev/free_port.py" rtp $((2 * calls + 8)))
last_port=$((base + 2 * calls + 7))
capture=""
if command -v dumpcap >/dev/null && command -v tshark >/dev/null; then
    capture="$work/demo.pcapng"
    # dumpcap says "Capturing on ..." once it captures: its messages read
    # through a pipe as they come (kept open until it has ended).
    exec {capture_fd}< <(exec dumpcap -q -i lo -f "udp dst portrange $base-$last_port" -s 96 -w "$capture" 2>&1)
    capture_pid=$!
    read_until "$capture_fd" "Capturing on" 10 "$work/dumpcap.err" ||
        { cat "$work/dumpcap.err" >&2; fail "dumpcap did not start"; }
fi

VESK_BIN="$bin" VESK_WORK="$work/demo" VESK_RTP_BASE="$base" bash "$root/dev/main.sh" --calls "$calls" >"$out" 2>&1 ||
    fail "the demo failed"
# The programs have ended: a datagram to the last port of the block, once in
# the capture, says that every packet sent before it is in too.
if [ -n "$capture" ]; then
    python3 "$root/tests/support/capture_end.py" "$capture" 127.0.0.1 "$last_port" 30 ||
        fail "the capture did not take its last datagram"
fi
stop_capture
grep -q "^calls $calls connected $calls failed 0$" "$out" || fail "not every call connected and ended"
[ "$(grep -c "digits '123#'" "$out")" = "$calls" ] || fail "123# not heard on every call"
grep -q "^channel [0-9]* call 2: digits '123#'" "$out" || fail "no channel took a second call"
prompt=$(sed -n "s/^the caller's prompt: \([0-9.]*\) s$/\1/p" "$out")
[ -n "$prompt" ] || fail "no prompt length"
lengths=$(sed -n "s/.*recording .*wav \([0-9.]*\) s$/\1/p" "$out")
[ "$(echo "$lengths" | grep -c .)" = "$calls" ] || fail "not $calls recordings"
# Each recording at least the caller's prompt and its 2 s of silence, and as
# long as it ran by the answering channel's log (a loaded machine that
# stretches the call stretches it as much).
python3 - "$root/tests/e2e" "$work/demo/answer" >"$work/ran.txt" <<'PY' || fail "the recordings' run times"
import os, subprocess, sys
sys.path.insert(0, sys.argv[1])
import recordings
ran = recordings.run_times(sys.argv[2])
for name in sorted(os.listdir(sys.argv[2] + "/recordings")):
    length = subprocess.run(["soxi", "-D", sys.argv[2] + "/recordings/" + name], stdout=subprocess.PIPE,
                            text=True, check=True).stdout.strip()
    print(name, length, ran.get(name, -1))
PY
[ "$(grep -c . "$work/ran.txt")" = "$calls" ] || fail "run times: $(cat "$work/ran.txt")"
while read -r name length ran; do
    awk "BEGIN{exit !($length - $prompt - 2 > -0.3)}" ||
        fail "$name: $length s for a prompt of $prompt s and 2 s of silence"
    awk "BEGIN{d = $length - $ran; exit !(d >= -0.03 && d <= 0.03)}" || fail "$name lasts $length s, it ran $ran s"
done <"$work/ran.txt"
rms() { sox "$1" -n trim "$2" ${3:+"$3"} stat 2>&1 | sed -n 's/^RMS *amplitude: *//p'; }
for recording in "$work"/demo/answer/recordings/caller-*.wav; do
    speech=$(rms "$recording" 0.2 "$(awk "BEGIN{print $prompt - 0.4}")")
    quiet=$(rms "$recording" "$(awk "BEGIN{print $prompt + 0.5}")")
    awk "BEGIN{exit !($speech > 0.01 && $quiet < 0.001)}" ||
        fail "$recording: RMS $speech during the prompt, $quiet after it"
done

if [ -n "$capture" ]; then
    filter="rtp && udp.dstport >= $base && udp.dstport <= $last_port"
    python3 "$root/tests/e2e/rtp_capture.py" "$capture" "$filter" 1,2,3,11 "$calls" >"$work/streams.txt" ||
        fail "the streams the answering engine received: $(cat "$work/streams.txt")"
    echo "sip_demo: the capture shows the events of $calls calls one at a time, 1 2 3 #"
fi
rm -rf "$work"
echo "sip_demo: ok ($calls calls, prompt $prompt s, recordings $(echo $lengths))"
