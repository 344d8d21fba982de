#!/bin/bash
# The engine and sipp on one scenario in one run, side by side: every round
# runs the engine's side, then sipp's (alternating, so both meet the same
# machine), and prints for each side the rate reached, calls ok and failed,
# retransmissions, CPU seconds per 1,000 calls, the highest RSS, threads and
# descriptors of the side measured and the machine's load; then the spread
# over the rounds and the ratio engine/sipp.
#
#   sipp_side_by_side.sh answer BINDIR [--rate R] [--seconds S] [--channels C] [--runs N] [--shape short|long]
#                                      [--record]
#       sipp -sn uac (no media) calls at R/s for S s; answered by the
#       answering peer (dev/sip-peer.sh answer --no-record with C channels:
#       prompt played, digits listened for; with --record the caller is
#       recorded too, which sipp does not do), then by sipp playing the same
#       prompt as A-law RTP (sipp/uas_rtp.xml, sipp's rtp_stream). Both
#       answerers stop their prompt at the caller's BYE. The shape of a
#       call: short (default), the caller hangs up right after its ACK, so
#       little of the prompt plays; long, the caller holds the call for the
#       prompt's length (sipp's -d), so both answerers play it whole.
#       Retransmissions: the caller's.
#   sipp_side_by_side.sh place BINDIR [--rate R] [--seconds S] [--runs N]
#       calls placed at R/s for S s into sipp -sn uas: by the calling peer
#       (dev/sip-peer.sh call: prompt, "123#", 2 s, hang-up), then by sipp
#       doing the same with RTP (sipp/uac_rtp.xml). Retransmissions: the
#       answerer's; failed: the calling peer's own count, sipp's caller's.
#   sipp_side_by_side.sh held BINDIR [--calls N] [--rate R] [--hold S] [--runs N]
#       N calls at R/s with A-law RTP from the caller (sipp/uac_held.xml),
#       each held S s: answered by the answering peer (N + 1 channels:
#       prompt, recording, digits), then by sipp playing the prompt over
#       and over. The answerer's RSS, threads and descriptors idle (before
#       the first call) and at the most calls held at once, and per held
#       call.
#
#   sipp_side_by_side.sh idle BINDIR [--channels C] [--seconds S] [--runs N]
#       the answering peer with C channels all waiting for a call (no
#       call made) for S s, then sipp -sn uas waiting as long: the CPU each
#       used while waiting (% of one core), RSS, threads and descriptors.
#
#   Common: --before BINDIR runs a second engine (an earlier build) first in
#   every round, so that before and after come from the same run; --main
#   BINDIR a third one (another build) after it, as the side "main";
#   --test-cores LIST (the side measured; default 0-3), --load-cores LIST
#   (the sipp that calls or answers it; default 4-7); KEEP=1 keeps the
#   working folder (each side's output, sipp's statistics and error logs);
#   without it, the error logs of every sipp that logged one are kept (the
#   folder is printed at the end). Every figure line names its shape.
#   BINDIR holds brox, lom_class, callwire and mediawire of
#   a Release build (build/rel/bin); VESK_LOG_LEVEL goes to the peers.
#   e.g. platform/sip/bench/sipp_side_by_side.sh answer build/rel/bin --rate 800 --seconds 30
set -uo pipefail
mode=${1:?answer, place, held or idle}
bin=$(cd "${2:?folder of brox, lom_class, callwire and mediawire}" && pwd) || exit 2
shift 2
rate=800 seconds=30 channels=2000 runs=3 calls=2000 hold=60 test_cores=0-3 load_cores=4-7 before="" main="" shape=""
record=0
while [ $# -gt 0 ]; do
    case "$1" in
        --rate) rate=$2; shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        --channels) channels=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --calls) calls=$2; shift 2 ;;
        --hold) hold=$2; shift 2 ;;
        --before) before=$(cd "$2" && pwd) || exit 2; shift 2 ;;
        --main) main=$(cd "$2" && pwd) || exit 2; shift 2 ;;
        --test-cores) test_cores=$2; shift 2 ;;
        --load-cores) load_cores=$2; shift 2 ;;
        --shape) shape=$2; shift 2 ;;
        --record) record=1; shift ;;
        *) echo "unknown option '$1'" >&2; exit 2 ;;
    esac
done
case "$mode" in answer | place | held | idle) ;; *) echo "mode: answer, place, held or idle" >&2; exit 2 ;; esac
# The shape every figure line names.
case "$mode:$shape" in
    answer: | answer:short) shape=short ;;
    answer:long) ;;
    answer:*) echo "--shape is short or long, not '$shape'" >&2; exit 2 ;;
    *:) shape=$mode ;;
    *) echo "--shape is an option of answer" >&2; exit 2 ;;
esac
[ "$mode" = held ] && shape="held-${hold}s"
[ "$record" = 0 ] || [ "$mode" = answer ] || { echo "--record is an option of answer" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/sipp-side-by-side.XXXXXX")
tick=$(getconf CLK_TCK)
# The engines: name and folder, in the order each round runs them.
engines=()
[ -n "$before" ] && engines+=("before:$before")
[ -n "$main" ] && engines+=("main:$main")
engines+=("engine:$bin")
sides=()
for e in "${engines[@]}"; do sides+=("${e%%:*}"); done
sides+=(sipp)
started=()
cleanup() {
    local pid
    for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    if [ -n "${KEEP:-}" ]; then
        echo "(runs kept in $work)"
        return
    fi
    # sipp's error logs outlive the run: each names its side and round.
    local log errors=""
    while IFS= read -r log; do
        [ -n "$errors" ] || errors=$(mktemp -d "${TMPDIR:-/tmp}/sipp-side-by-side-errors.XXXXXX")
        cp "$log" "$errors/$(echo "${log#"$work"/}" | tr / _)"
    done < <(find "$work" -name '*_errors.log' -size +0 2>/dev/null)
    [ -n "$errors" ] && echo "(sipp's error logs kept in $errors)"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A free SIP port (free_port.py's options: --avoid BASE:COUNT).
sip_port() { python3 "$root/dev/free_port.py" sip "$@"; }
# A free block of RTP ports (count, then free_port.py's options); tried
# again for a while when none is free (a side that just ended may still hold
# its ports). A block that cannot fit at all fails at once; one that reaches
# into the ports the system hands out says so.
rtp_ports() {
    local _ status
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        python3 "$root/dev/free_port.py" rtp "$@" 2>"$work/free_port.err" && { cat "$work/free_port.err" >&2; return 0; }
        status=$?
        [ "$status" = 3 ] && { cat "$work/free_port.err" >&2; return 1; }
        sleep 2
    done
    echo "free_port.py: no free block of $1 RTP ports" >&2
    return 1
}
# The engine's prompt as the A-law wave that sipp's rtp_stream plays.
alaw() { sox -q "$1" -r 8000 -c 1 -e a-law "$2"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
load_now() { cut -d' ' -f1 /proc/loadavg; }

# Samples pid every half second into file until it ends: the highest
# "rss_kB threads descriptors" so far and the CPU ticks last read.
sample() {
    local pid=$1 file=$2 rss=0 threads=0 fds=0 ticks=0 r t f c
    while kill -0 "$pid" 2>/dev/null; do
        r=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null) || break
        t=$(awk '/^Threads/ {print $2}' "/proc/$pid/status" 2>/dev/null) || break
        f=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
        c=$(cpu_ticks "$pid")
        [ "${r:-0}" -gt "$rss" ] && rss=$r
        [ "${t:-0}" -gt "$threads" ] && threads=$t
        [ "$f" -gt "$fds" ] && fds=$f
        [ "${c:-0}" -gt "$ticks" ] && ticks=$c
        echo "$rss $threads $fds $ticks" >"$file.tmp" && mv "$file.tmp" "$file"
        sleep 0.5
    done
}
# Starts the sampler of pid into file; sets sampler.
start_sampler() {
    sample "$1" "$2" &
    sampler=$!
    started+=("$sampler")
}
# Stops the sampler and prints the CPU ticks of pid: read now, else (it
# ended) the last the sampler read.
stop_sampler() {
    local pid=$1 file=$2 now last
    now=$(cpu_ticks "$pid")
    kill "$sampler" 2>/dev/null
    wait "$sampler" 2>/dev/null
    last=$(awk '{print $4}' "$file" 2>/dev/null)
    [ "${now:-0}" -gt "${last:-0}" ] && echo "$now" || echo "${last:-0}"
}
# "rss_kB threads descriptors" of pid now.
snapshot() {
    echo "$(awk '/^VmRSS/ {print $2}' "/proc/$1/status") $(awk '/^Threads/ {print $2}' "/proc/$1/status") \
$(find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l)"
}

# A value of sipp's last statistics line: column name, stats file.
stat_of() {
    local header last column
    header=$(head -1 "$2")
    last=$(tail -1 "$2")
    column=$(echo "$header" | tr ';' '\n' | grep -n "^$1$" | cut -d: -f1)
    [ -n "$column" ] && echo "$last" | cut -d';' -f"$column" || echo 0
}
# The highest value of a column over every statistics line.
stat_max() {
    awk -F';' -v name="$1" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == name) c = i; next }
        c { if ($c + 0 > m) m = $c + 0 } END { print m + 0 }' "$2"
}
# Calls per second that sipp made or took (its TotalCallCreated), from the
# last statistics line without a call to the first with them all (one line a
# second).
stat_rate() {
    awk -F';' 'NR == 1 { for (i = 1; i <= NF; i++) { if ($i == "ElapsedTime(C)") e = i; if ($i == "TotalCallCreated") c = i }; next }
        { split($e, t, ":"); s = t[1] * 3600 + t[2] * 60 + t[3] + t[4] / 1000; n[NR] = $c + 0; at[NR] = s; last = NR }
        END { total = n[last]; t0 = 0; t1 = at[last]
              for (i = 2; i <= last; i++) { if (n[i] == 0) t0 = at[i]; if (n[i] >= total) { t1 = at[i]; break } }
              printf "%.0f\n", (t1 > t0 ? total / (t1 - t0) : 0) }' "$1"
}

# sipp's own answerer or caller, run in folder with the rest of its options;
# the stats go to folder/stats.csv. Run it in the background (it becomes
# sipp): "sipp_in ... & pid=$!", and "wait $pid" for one run to its end.
sipp_in() {
    local folder=$1 cores=$2
    shift 2
    mkdir -p "$folder"
    cd "$folder" || exit 1
    exec taskset -c "$cores" sipp -i 127.0.0.1 -t u1 -nostdin -max_socket 100 -trace_stat -stf stats.csv -fd 1 \
        -trace_err "$@" >sipp.txt 2>&1
}
# One sipp run to its end, in the foreground.
sipp_run() {
    sipp_in "$@" &
    wait $!
}
# sipp's answerer in the background on the test cores; sets uas. Waits (60
# s at most) until it listens on port.
start_uas() {
    local folder=$1 port=$2
    shift 2
    sipp_in "$folder" "$@" -p "$port" -mp "$(rtp_ports 4)" &
    uas=$!
    started+=("$uas")
    for _ in $(seq 1 600); do
        ss -Hlun "sport = :$port" | grep -q . && return 0
        sleep 0.1
    done
    echo "sipp's answerer did not start" >&2
    return 1
}
stop_uas() {
    kill -TERM "$uas" 2>/dev/null
    wait "$uas" 2>/dev/null
}

# The answering peer of the programs in folder bindir on port with n
# channels (RTP ports from base, default a free block), pinned to the test
# cores, with more options of sip-peer.sh answer after them; sets peer (its
# script), brox and peer_out. Waits until every channel waits.
start_peer() {
    local bindir=$1 folder=$2 port=$3 n=$4 base=${5:-}
    shift $(($# < 5 ? $# : 5))
    [ -n "$base" ] || base=$(rtp_ports $((2 * n + 4))) || { echo "no free RTP ports" >&2; return 1; }
    mkdir -p "$(dirname "$folder")"
    peer_out=$folder.txt
    VESK_BIN=$bindir VESK_WORK=$folder taskset -c "$test_cores" "$root/dev/sip-peer.sh" answer --port "$port" \
        --channels "$n" --rtp-base "$base" "$@" >"$peer_out" 2>&1 &
    peer=$!
    started+=("$peer")
    for _ in $(seq 1 6000); do
        grep -q "sip-peer: ready" "$peer_out" && break
        kill -0 "$peer" 2>/dev/null || { echo "answering peer ended:" >&2; tail -5 "$peer_out" >&2; return 1; }
        sleep 0.1
    done
    brox=$(pgrep -P "$peer" -x brox | head -1)
    [ -n "$brox" ]
}
stop_peer() {
    kill -TERM "$peer" 2>/dev/null
    wait "$peer" 2>/dev/null
}

# The measured side's figures: "rate ok failed retransmissions cpu_per_1000
# rss_MB threads fds load" as one line in file.
report() {
    local file=$1 rate=$2 ok=$3 failed=$4 retrans=$5 ticks=$6 peak=$7
    local rss threads fds
    read -r rss threads fds _ <"$peak"
    awk -v r="$rate" -v ok="$ok" -v f="$failed" -v x="$retrans" -v t="$ticks" -v hz="$tick" \
        -v m="$rss" -v th="$threads" -v fd="$fds" -v l="$(load_now)" 'BEGIN {
        printf "%.0f %d %d %d %.3f %.1f %d %d %s\n", r, ok, f, x, (ok > 0 ? t / hz / ok * 1000 : 0), m / 1024, th, fd, l }' \
        >"$file"
}
# report for a run whose calls sipp made or took (its stats file).
report_sipp_calls() {
    local file=$1 stats=$2 ticks=$3 peak=$4 retransStats=${5:-$2}
    report "$file" "$(stat_rate "$stats")" "$(stat_of "SuccessfulCall(C)" "$stats")" \
        "$(stat_of "FailedCall(C)" "$stats")" "$(stat_of "Retransmissions(C)" "$retransStats")" "$ticks" "$peak"
}

# The held-call figures of one side: idle "rss threads fds" at start, the
# highest while held and the most calls held at once (the caller's
# CurrentCall), as "rss_kB_per_call fds_per_call threads_held
# rss_idle_MB fds_idle held" in file.
held_figures() {
    local file=$1 idle=$2 peak=$3 held=$4
    local ir it idf pr pt pf
    read -r ir it idf <"$idle"
    read -r pr pt pf _ <"$peak"
    awk -v ir="$ir" -v idf="$idf" -v pr="$pr" -v pt="$pt" -v pf="$pf" -v h="$held" 'BEGIN {
        d = (h > 0 ? h : 1)
        printf "%.1f %.2f %d %.1f %d %d\n", (pr - ir) / d, (pf - idf) / d, pt, ir / 1024, idf, h }' >"$file"
}

# ---- Answering ---------------------------------------------------------

# sipp -sn uac calling the answerer pid on port: $work/N.side. The long
# shape holds each call for the prompt's length (-d) before the BYE.
answer_calls() {
    local n=$1 side=$2 pid=$3 port=$4 folder=$work/answer-$1 ticks0 ticks1 hold_ms=0
    [ "$shape" = long ] && hold_ms=$(cat "$work/answer-prompt.ms")
    start_sampler "$pid" "$folder/$side.peak"
    ticks0=$(cpu_ticks "$pid")
    sipp_run "$folder/uac-$side" "$load_cores" -sn uac -r "$rate" -m $((rate * seconds)) \
        -l $((rate * (4 + hold_ms / 1000))) -d "$hold_ms" -timeout $((seconds + hold_ms / 1000 + 60))s -timeout_error \
        127.0.0.1:"$port"
    ticks1=$(stop_sampler "$pid" "$folder/$side.peak")
    report_sipp_calls "$work/$n.$side" "$folder/uac-$side/stats.csv" $((ticks1 - ticks0)) "$folder/$side.peak"
}
# The answering peer of bindir.
answer_engine() {
    local n=$1 side=$2 bindir=$3 folder=$work/answer-$1 port
    port=$(sip_port)
    local more=(--no-record)
    [ "$record" = 1 ] && more=()
    start_peer "$bindir" "$folder/$side" "$port" "$channels" "" "${more[@]}" || return 1
    [ -f "$work/prompt.wav" ] || alaw "$folder/$side/prompts/hello.wav" "$work/prompt.wav"
    [ -f "$work/answer-prompt.ms" ] || soxi -D "$folder/$side/prompts/hello.wav" |
        awk '{printf "%d\n", $1 * 1000}' >"$work/answer-prompt.ms"
    answer_calls "$n" "$side" "$brox" "$port"
    stop_peer
    return 0
}
# sipp's answerer playing the prompt.
answer_sipp() {
    local n=$1 folder=$work/answer-$1 port
    port=$(sip_port)
    mkdir -p "$folder/uas"
    cp "$work/prompt.wav" "$folder/uas/"
    start_uas "$folder/uas" "$port" "$test_cores" -sf "$here/sipp/uas_rtp.xml" || return 1
    answer_calls "$n" sipp "$uas" "$port"
    stop_uas
    return 0
}

# ---- Placing -----------------------------------------------------------

# The calling peer of bindir into sipp -sn uas: $work/N.side.
place_engine() {
    local n=$1 side=$2 bindir=$3 folder=$work/place-$1 port total caller brox_pid ticks
    total=$((rate * seconds))
    port=$(sip_port)
    start_uas "$folder/uas-$side" "$port" "$load_cores" -sn uas -m "$total" -timeout $((seconds + 180))s || return 1
    VESK_BIN=$bindir VESK_WORK=$folder/$side taskset -c "$test_cores" "$root/dev/sip-peer.sh" call \
        "127.0.0.1:$port" --calls "$total" --rate "$rate" >"$folder/$side.txt" 2>&1 &
    caller=$!
    started+=("$caller")
    for _ in $(seq 1 600); do
        brox_pid=$(pgrep -P "$caller" -x brox | head -1)
        [ -n "$brox_pid" ] && break
        sleep 0.1
    done
    start_sampler "$brox_pid" "$folder/$side.peak"
    # The peer stops its engine once every call ended: the sampler keeps
    # the last CPU reading.
    wait "$caller"
    ticks=$(stop_sampler "$brox_pid" "$folder/$side.peak")
    stop_uas
    local summary failed stats=$folder/uas-$side/stats.csv
    summary=$(grep "^calls " "$folder/$side.txt" | tail -1)
    if [ -n "$summary" ]; then
        failed=$(echo "$summary" | awk '{print $6 + 0}')
    else
        failed=$((total - $(stat_of "SuccessfulCall(C)" "$stats")))
    fi
    report "$work/$n.$side" "$(stat_rate "$stats")" $((total - failed)) "$failed" \
        "$(stat_of "Retransmissions(C)" "$stats")" "$ticks" "$folder/$side.peak"
    [ -f "$work/prompt.wav" ] || alaw "$folder/$side/prompts/caller.wav" "$work/prompt.wav"
    [ -f "$work/prompt.ms" ] || soxi -D "$folder/$side/prompts/caller.wav" | awk '{printf "%d\n", $1 * 1000}' \
        >"$work/prompt.ms"
    return 0
}
# sipp's caller doing the same with RTP into a fresh sipp -sn uas: $work/N.sipp.
place_sipp() {
    local n=$1 folder=$work/place-$1 port total caller ticks0 ticks
    total=$((rate * seconds))
    port=$(sip_port)
    start_uas "$folder/uas-sipp" "$port" "$load_cores" -sn uas -m "$total" -timeout $((seconds + 180))s || return 1
    mkdir -p "$folder/uac-sipp"
    cp "$work/prompt.wav" "$folder/uac-sipp/"
    sipp_in "$folder/uac-sipp" "$test_cores" -sf "$here/sipp/uac_rtp.xml" -mp "$(rtp_ports 4)" -r "$rate" \
        -m "$total" -l $((rate * 20)) -d "$(cat "$work/prompt.ms")" -timeout $((seconds + 120))s -timeout_error \
        127.0.0.1:"$port" &
    caller=$!
    started+=("$caller")
    start_sampler "$caller" "$folder/sipp.peak"
    ticks0=$(cpu_ticks "$caller")
    wait "$caller"
    ticks=$(stop_sampler "$caller" "$folder/sipp.peak")
    stop_uas
    report_sipp_calls "$work/$n.sipp" "$folder/uac-sipp/stats.csv" $((ticks - ticks0)) "$folder/sipp.peak" \
        "$folder/uas-sipp/stats.csv"
    return 0
}

# ---- Held calls ----------------------------------------------------------

# The held calls of sipp's caller with RTP to the answerer pid on port:
# $work/N.side and N.side.held.
# The caller's own ports (SIP, control, RTP) keep out of the answerer's RTP
# block (BASE:COUNT, optional), which is free until its calls bind it.
held_calls() {
    local n=$1 side=$2 pid=$3 port=$4 folder=$work/held-$1 ticks0 ticks1 stats own=()
    [ -n "${5:-}" ] && own=(--avoid "$5")
    snapshot "$pid" >"$folder/$side.idle"
    start_sampler "$pid" "$folder/$side.peak"
    ticks0=$(cpu_ticks "$pid")
    mkdir -p "$folder/uac-$side"
    cp "$work/prompt.wav" "$folder/uac-$side/"
    sipp_run "$folder/uac-$side" "$load_cores" -sf "$here/sipp/uac_held.xml" -mp "$(rtp_ports 4 "${own[@]}")" \
        -p "$(sip_port "${own[@]}")" -cp "$(sip_port "${own[@]}")" -r "$rate" \
        -m "$calls" -l "$calls" -d $((hold * 1000)) -timeout $((hold + calls / rate + 120))s -timeout_error \
        127.0.0.1:"$port"
    ticks1=$(stop_sampler "$pid" "$folder/$side.peak")
    stats=$folder/uac-$side/stats.csv
    report_sipp_calls "$work/$n.$side" "$stats" $((ticks1 - ticks0)) "$folder/$side.peak"
    held_figures "$work/$n.$side.held" "$folder/$side.idle" "$folder/$side.peak" "$(stat_max "CurrentCall" "$stats")"
}
# Held calls answered by the peer of bindir.
# Held calls answered by the peer of bindir: N + 1 channels, two RTP ports
# each (RTP, RTCP) from a block below the system's ports.
held_engine() {
    local n=$1 side=$2 bindir=$3 folder=$work/held-$1 port base
    mkdir -p "$folder"
    base=$(rtp_ports "$held_block") || return 1
    port=$(sip_port --avoid "$base:$held_block")
    echo "     $side: RTP ports $base-$((base + held_block - 1)), SIP port $port"
    start_peer "$bindir" "$folder/$side" "$port" $((calls + 1)) "$base" || return 1
    [ -f "$work/prompt.wav" ] || alaw "$folder/$side/prompts/hello.wav" "$work/prompt.wav"
    held_calls "$n" "$side" "$brox" "$port" "$base:$held_block"
    stop_peer
    return 0
}
# Held calls answered by sipp playing the prompt over and over (RTP both
# ways while the call is held).
held_sipp() {
    local n=$1 folder=$work/held-$1 port
    port=$(sip_port)
    mkdir -p "$folder/uas"
    cp "$work/prompt.wav" "$folder/uas/"
    sed 's/rtp_stream="prompt.wav,1,8"/rtp_stream="prompt.wav,-1,8"/' "$here/sipp/uas_rtp.xml" >"$folder/uas/uas_loop.xml"
    start_uas "$folder/uas" "$port" "$test_cores" -sf uas_loop.xml || return 1
    held_calls "$n" sipp "$uas" "$port"
    stop_uas
    return 0
}

# ---- Idle channels ------------------------------------------------------

# The CPU pid uses while nothing calls it, over the seconds asked:
# "cpu_percent rss_MB threads fds load" in $work/N.side.idle.
idle_cpu() {
    local n=$1 side=$2 pid=$3 ticks0 ticks1 rss threads fds
    sleep 2
    ticks0=$(cpu_ticks "$pid")
    sleep "$seconds"
    ticks1=$(cpu_ticks "$pid")
    read -r rss threads fds <<<"$(snapshot "$pid")"
    awk -v t=$((ticks1 - ticks0)) -v hz="$tick" -v s="$seconds" -v m="$rss" -v th="$threads" -v fd="$fds" \
        -v l="$(load_now)" 'BEGIN { printf "%.2f %.1f %d %d %s\n", t / hz / s * 100, m / 1024, th, fd, l }' \
        >"$work/$n.$side.idle"
}
# The answering peer of bindir with every channel waiting. Its RTP ports are
# taken per call only, so a block past the free range serves many channels.
idle_engine() {
    local n=$1 side=$2 bindir=$3 folder=$work/idle-$1 port
    port=$(sip_port)
    start_peer "$bindir" "$folder/$side" "$port" "$channels" 20000 || { stop_peer; return 1; }
    idle_cpu "$n" "$side" "$brox"
    stop_peer
}
# sipp's answerer waiting as long.
idle_sipp() {
    local n=$1 folder=$work/idle-$1 port
    port=$(sip_port)
    start_uas "$folder/uas" "$port" "$test_cores" -sn uas || return 1
    idle_cpu "$n" sipp "$uas"
    stop_uas
}

# ---- The rounds and the summary --------------------------------------------

case "$mode" in
    answer) echo "answering, shape $shape: sipp -sn uac at $rate/s for $seconds s$([ "$shape" = long ] &&
        echo ", each call held for the prompt's length"); engine $channels channels vs sipp uas playing RTP" \
        "(both stop the prompt at BYE$([ "$record" = 1 ] && echo "; the engine records each caller, sipp does not"))" ;;
    place) echo "placing: $rate/s for $seconds s into sipp -sn uas; calling peer vs sipp uac playing RTP" ;;
    held) echo "held: $calls calls at $rate/s held $hold s, RTP both ways; answering peer vs sipp uas playing RTP" ;;
    idle) echo "idle: the answering peer with $channels channels waiting, $seconds s; vs sipp -sn uas waiting" ;;
esac
echo "measured side on cores $test_cores, the other sipp on $load_cores; $(nproc) cores${before:+; before: $before}${main:+; main: $main}"
if [ "$mode" = held ]; then
    # The answerer's RTP block must fit (said before any side runs).
    held_block=$((2 * (calls + 1) + 4))
    rtp_ports "$held_block" >/dev/null || { echo "held: $calls calls need $held_block free RTP ports in one block" >&2; exit 2; }
    echo "answerer's RTP block: $held_block ports; ports the system hands out: $(tr '\t' - </proc/sys/net/ipv4/ip_local_port_range); open-file limit $(ulimit -Sn) (hard $(ulimit -Hn))"
fi
if [ "$mode" = idle ]; then
    fmt='%-4s %-7s %-10s %12s %8s %8s %6s %6s\n'
    printf "$fmt" run side shape "CPU % core" "RSS MB" threads fds load
    for n in $(seq 1 "$runs"); do
        # A side that cannot wait with that many channels (its descriptors)
        # says so and the others still run.
        for e in "${engines[@]}"; do
            idle_engine "$n" "${e%%:*}" "${e#*:}" || echo "- - - - -" >"$work/$n.${e%%:*}.idle"
        done
        idle_sipp "$n" || { echo "round $n did not run" >&2; exit 1; }
        for side in "${sides[@]}"; do
            # shellcheck disable=SC2046
            printf "$fmt" "$n" "$side" "$shape" $(cat "$work/$n.$side.idle")
        done
    done
    echo
    echo "spread over $runs rounds (min-max):"
    for side in "${sides[@]}"; do
        cat "$work"/[0-9]*."$side".idle | awk -v s="$side" -v shape="$shape" '
            $1 == "-" { next }
            { for (i = 1; i <= 5; i++) { if (NR == 1 || $i < lo[i]) lo[i] = $i; if (NR == 1 || $i > hi[i]) hi[i] = $i } }
            END { printf "  %-7s %s: CPU %s-%s%% of a core, RSS %s-%s MB, threads %s-%s, fds %s-%s, load %s-%s\n",
                s, shape, lo[1], hi[1], lo[2], hi[2], lo[3], hi[3], lo[4], hi[4], lo[5], hi[5] }'
    done
    exit 0
fi
fmt='%-4s %-7s %-10s %8s %8s %7s %8s %12s %8s %8s %6s %6s\n'
printf "$fmt" run side shape "rate/s" ok failed retrans "CPU s/1000" "RSS MB" threads fds load
for n in $(seq 1 "$runs"); do
    for e in "${engines[@]}"; do
        "${mode}_engine" "$n" "${e%%:*}" "${e#*:}" || { echo "round $n did not run" >&2; exit 1; }
    done
    "${mode}_sipp" "$n" || { echo "round $n did not run" >&2; exit 1; }
    for side in "${sides[@]}"; do
        # shellcheck disable=SC2046
        printf "$fmt" "$n" "$side" "$shape" $(cat "$work/$n.$side")
    done
    if [ "$mode" = held ]; then
        for side in "${sides[@]}"; do
            read -r kb fds th irss ifds held <"$work/$n.$side.held"
            printf '     %-7s %s: held %s at once: %s kB and %s descriptors per held call, %s threads; idle %s MB, %s descriptors\n' \
                "$side" "$shape" "$held" "$kb" "$fds" "$th" "$irss" "$ifds"
        done
    fi
done

echo
echo "spread over $runs rounds (min-max):"
for side in "${sides[@]}"; do
    cat "$work"/[0-9]*."$side" | awk -v s="$side" -v shape="$shape" '
        { for (i = 1; i <= 9; i++) { if (NR == 1 || $i < lo[i]) lo[i] = $i; if (NR == 1 || $i > hi[i]) hi[i] = $i } }
        END { printf "  %-7s %s: rate %s-%s/s, failed %s-%s, retrans %s-%s, CPU %s-%s s/1000, RSS %s-%s MB, threads %s-%s, fds %s-%s, load %s-%s\n",
            s, shape, lo[1], hi[1], lo[3], hi[3], lo[4], hi[4], lo[5], hi[5], lo[6], hi[6], lo[7], hi[7], lo[8], hi[8], lo[9], hi[9] }'
done
for side in "${sides[@]}"; do
    [ "$side" = sipp ] && continue
    for n in $(seq 1 "$runs"); do
        paste -d' ' "$work/$n.$side" "$work/$n.sipp"
    done | awk -v s="$side" -v shape="$shape" '{ r = ($14 > 0 ? $5 / $14 : 0); m = ($15 > 0 ? $6 / $15 : 0)
        if (NR == 1 || r < lo) lo = r; if (NR == 1 || r > hi) hi = r
        if (NR == 1 || m < mlo) mlo = m; if (NR == 1 || m > mhi) mhi = m }
        END { printf "ratio %s/sipp, %s: CPU per call %.2f-%.2fx, RSS %.1f-%.1fx\n", s, shape, lo, hi, mlo, mhi }'
done
if [ "$mode" = held ]; then
    for side in "${sides[@]}"; do
        cat "$work"/[0-9]*."$side".held | awk -v s="$side" -v shape="$shape" '
            { if (NR == 1 || $1 < k1) k1 = $1; if ($1 > k2) k2 = $1; if (NR == 1 || $2 < f1) f1 = $2; if ($2 > f2) f2 = $2
              if (NR == 1 || $6 < h1) h1 = $6; if ($6 > h2) h2 = $6 }
            END { printf "  %-7s %s: held %d-%d at once: %.1f-%.1f kB and %.2f-%.2f descriptors per held call\n", s, shape, h1, h2, k1, k2, f1, f2 }'
    done
fi
