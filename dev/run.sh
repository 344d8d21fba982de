#!/usr/bin/env bash
# Runs a call script unattended and says whether its calls went well.
usage() {
    cat <<'EOF'
Usage: dev/run.sh SCRIPT [--target HOST:PORT] [--calls N] [--rate R] [--max-calls-at-once M]
                        [--duration S] [--results FILE.csv] [--lenient]

Runs the engine brox on the call script SCRIPT in a working folder of its own
(build/run/<script name>, or $VESK_WORK; one run at a time in a folder): the
script in scripts/, prompts/ from beside the script, and class.xml from beside
the script or, for a script of the channel-layer application, one with SIP on
127.0.0.1 at a free port. brox runs as a sender unless the script says
<BROXSender Value="0"/>.

It says what it does (checking, building, starting), prints the script's
OUTPUT lines and a counter line every 5 seconds (with the rate of new calls
reached), and ends the run when every channel has stopped, N calls have
ended or S seconds have passed; then it stops and ends the engine and prints
the summary (the causes of failed calls grouped, without their varying
figures). A call that failed or ended in error makes its channel wait 1 s
(or the rate's interval, when longer) before it starts the next one.

  --target HOST:PORT    whom the script calls: the environment variable
                        VESK_TARGET (sip:service@HOST:PORT) that a script
                        reads as Dnis="#VESK_TARGET"; the host must resolve
                        and the port be 1 to 65535
  --calls N             exactly N calls: none starts once N have started;
                        the run ends when they have ended
  --rate R              R new calls a second (decimals allowed), spread
                        evenly over the run, whichever channel places them
  --max-calls-at-once M at most M calls at once
  --duration S          end the run after S seconds
  --results FILE.csv    the per-call records as CSV there, and
                        brox-results.xml in the same folder (default: in
                        the working folder)
  --lenient             load a script with unknown commands or options
                        (they are named, then ignored) instead of refusing it

Exit: 0 when every call was done, 1 when a call failed or ended in error (or
fewer than N calls ended), 2 for a usage or load error, 130 after Ctrl-C
(143 after SIGTERM). Ctrl-C (or SIGTERM) stops the run: no new call starts,
the calls in progress end (hung up after 10 s at most), the summary is
printed; a second Ctrl-C ends the engine at once. VESK_BIN=<folder> uses the
programs there instead of building build/release. The reference of call
scripts is docs/scripts.md.
EOF
}
set -uo pipefail
vesk_name=run
# shellcheck source=lib/engine.sh
source "$(dirname "$0")/lib/engine.sh"

script="" target="" calls="" rate="" at_once="" duration="" results="" lenient=0
while [ $# -gt 0 ]; do
    case "$1" in
        -h | --help) usage; exit 0 ;;
        --target) vesk_need "$1" $#; target="$2"; shift 2 ;;
        --calls) vesk_need "$1" $#; vesk_uint "$1" "$2" 1 100000000; calls="$2"; shift 2 ;;
        --rate) vesk_need "$1" $#; vesk_positive "$1" "$2"; rate="$2"; shift 2 ;;
        --max-calls-at-once) vesk_need "$1" $#; vesk_uint "$1" "$2" 1 100000; at_once="$2"; shift 2 ;;
        --duration) vesk_need "$1" $#; vesk_positive "$1" "$2"; duration="$2"; shift 2 ;;
        --results) vesk_need "$1" $#; results="$2"; shift 2 ;;
        --lenient) lenient=1; shift ;;
        -*) vesk_usage_error "unknown option '$1' (see --help)" ;;
        *) [ -z "$script" ] || vesk_usage_error "one SCRIPT only, not '$1' too"; script="$1"; shift ;;
    esac
done
[ -n "$script" ] || vesk_usage_error "SCRIPT is missing (see --help)"
[ -f "$script" ] && [ -r "$script" ] || vesk_usage_error "no readable script '$script'"
if [ -n "$target" ]; then
    [[ "$target" == *@* ]] || target="service@${target#sip:}"
    [[ "$target" == sip:* ]] || target="sip:$target"
    [[ "$target" =~ ^sip:[^@]+@([^:@]+)(:([0-9]+))?$ ]] || vesk_usage_error "--target needs HOST:PORT, not '$target'"
    target_host="${BASH_REMATCH[1]}"
    target_port="${BASH_REMATCH[3]:-5060}"
    if [[ ! "$target_port" =~ ^[0-9]{1,5}$ ]] || [ "$target_port" -lt 1 ] || [ "$target_port" -gt 65535 ]; then
        vesk_usage_error "--target needs a port from 1 to 65535, not '$target_port'"
    fi
    timeout 10 python3 -c 'import socket, sys; socket.getaddrinfo(sys.argv[1], None)' "$target_host" 2>/dev/null ||
        vesk_usage_error "--target host '$target_host' does not resolve"
fi
if [ -n "$rate" ] && ! awk "BEGIN{exit !($rate >= 0.001 && $rate <= 100000)}"; then
    vesk_usage_error "--rate needs a number from 0.001 to 100000, not '$rate'"
fi
if [ -n "$results" ]; then
    [[ "$results" == *.csv ]] || vesk_usage_error "--results needs a file name ending in .csv, not '$results'"
    mkdir -p "$(dirname "$results")" || vesk_usage_error "cannot make the folder of --results '$results'"
    results="$(cd "$(dirname "$results")" && pwd)/$(basename "$results")"
fi
echo "run: checking $script"
info=$(python3 "$vesk_root/dev/lib/script_info.py" "$script") || exit 2
eval "$info"  # instance arch config channels sender
script_dir="$(cd "$(dirname "$script")" && pwd)"
name="$(basename "$script")"

[ -n "${VESK_BIN:-}" ] || echo "run: building the programs (build/release; the compiler's output is in build/release/build.log)"
vesk_build
work="${VESK_WORK:-$vesk_root/build/run/${name%.xml}}"
# One run at a time in a working folder: a second one would remove the
# first one's results and recordings under it.
mkdir -p "$(dirname "$work")" || vesk_usage_error "cannot make the working folder '$work'"
exec 9>"$work.lock"
flock -n 9 || vesk_usage_error "the working folder $work is in use by another run (VESK_WORK=<folder> gives this one its own)"
rm -rf "$work"
mkdir -p "$work/scripts" "$work/recordings" || vesk_usage_error "cannot make the working folder '$work'"
work="$(cd "$work" && pwd)"
cp "$script" "$work/scripts/$name"
[ -d "$script_dir/prompts" ] && ln -s "$script_dir/prompts" "$work/prompts"
if [ -f "$script_dir/class.xml" ]; then
    cp "$script_dir/class.xml" "$work/class.xml"
elif [ "$arch" = class ]; then
    [ -n "$config" ] || vesk_usage_error "$name uses the channel layer but names no <Class Configuration=\"...\"/>"
    port=$(vesk_free_port sip)
    # RTP ports: a free block, B + 2 x channel (an answering engine must name
    # its ports in its answers).
    base=$(vesk_free_port rtp $((2 * channels + 4)))
    vesk_layer_config "$work/class.xml" "$config" "$port" 0 "$base"
    echo "run: SIP on 127.0.0.1:$port, RTP ports from $base"
fi
[ -n "$results" ] || results="$work/brox-results.csv"
rm -f "$results" "$(dirname "$results")/brox-results.xml"

export VESK_RESULTS="$results" VESK_PROGRESS=5
# The engine paces the calls (a failed call's channel waits 1 s at least).
export VESK_FAILED_PAUSE=1
unset VESK_CALLS VESK_RATE VESK_MAX_AT_ONCE
pacing="a failed call's channel waits 1 s"
[ -n "$calls" ] && export VESK_CALLS="$calls" && pacing="$calls calls in all, $pacing"
[ -n "$at_once" ] && export VESK_MAX_AT_ONCE="$at_once" && pacing="at most $at_once at once, $pacing"
[ -n "$rate" ] && export VESK_RATE="$rate" && pacing="$rate new calls a second, $pacing"
[ -n "$target" ] && export VESK_TARGET="$target"
[ "$lenient" = 1 ] && export VESK_SCRIPT_CHECK=lenient || export VESK_SCRIPT_CHECK=strict

# What the engine says: the script's OUTPUT lines, a counter line for each
# progress line, and, until the run starts, the lines about the script.
# An OUTPUT line: the channel's log line whose whole text is quoted (the
# engine's call marks + - . ^ may stand in front).
output_line='^[-+.^]*[0-9]{2}/[0-9]{2} [0-9:.]+ --[0-9]+ [0-9]+ [0-9]+ [0-9]+ '"'"'(.*)'"'"'$'
show() {
    local line="$1"
    if [[ "$line" =~ $output_line ]]; then
        printf '%s\n' "${BASH_REMATCH[1]}"
        return
    fi
    # A progress line may follow the engine's call marks too.
    if [[ "$line" =~ ^[-+.^]*(progress placed .*)$ ]]; then
        counter_line "${BASH_REMATCH[1]}"
        return
    fi
    case "$line" in
        "line "[0-9]*": "* | *"Unable to"* | *"has to be"* | *"is not found"* | *"referenced, but not"* | \
            *"The script has"* | *"No commands"*)
            echo "brox: $line" ;;
    esac
}

# "12:01:05 placed 120 connected 118 failed 2 active 16 rate 10.0/s": the
# rate is of calls placed since the last counter line.
last_placed=0
last_time=0
counter_line() {
    local -a words
    read -r -a words <<<"$1"
    local placed="${words[2]}" connected="${words[4]}" failed=$((words[8] + words[10])) active="${words[12]}"
    local now
    now=$(date +%s.%N)
    local rate
    rate=$(awk "BEGIN{d = $now - $last_time; printf \"%.1f\", ($last_time > 0 && d > 0) ? ($placed - $last_placed) / d : 0}")
    last_placed=$placed
    last_time=$now
    echo "$(date +%H:%M:%S) placed $placed connected $connected failed $failed active $active rate $rate/s${wanted_rate}"
}
wanted_rate=""
[ -n "$rate" ] && wanted_rate=" (of $rate/s)"


show_lines() {
    vesk_engine_lines show
}

# The calls ended so far (the records' lines after the header), counted
# in this shell from where the last count stopped: no subshell that a
# Ctrl-C could cut short, and no re-reading of a long file.
ended=0 result_lines=0 results_open=0
count_ended() {
    if [ "$results_open" = 0 ]; then
        [ -f "$results" ] || return 0
        exec 6<"$results"
        results_open=1
    fi
    local line
    while IFS= read -r -u 6 line; do result_lines=$((result_lines + 1)); done
    ended=$((result_lines > 0 ? result_lines - 1 : 0))
}

vesk_trap_stop
echo "run: starting brox on $name ($pacing)"
vesk_engine_start "$work" show_lines "$name"
echo "run: brox on $name (pid $vesk_engine_pid) in $work, results in $results"
started=0
if vesk_engine_wait_for "$work" 'Ready to start' 120; then
    started=1
    [ "$sender" = 0 ] || vesk_engine_send start
fi
# A script that does not load ends the engine before it is ready.
if [ "$started" = 0 ] && [ "$vesk_stopping" = 0 ]; then
    vesk_engine_stop
    echo "run: $name was not loaded (brox ended with $vesk_engine_code; its lines are in $work/brox.out)" >&2
    exit 2
fi

start=$SECONDS
why="stopped"
while [ "$vesk_stopping" = 0 ]; do
    if ! vesk_engine_alive; then
        why="brox ended by itself"
        break
    fi
    if grep -qaF "All channels have stopped" "$work/brox.out"; then
        why="every channel has stopped"
        break
    fi
    [ -n "$calls" ] && count_ended
    if [ -n "$calls" ] && [ "$ended" -ge "$calls" ]; then
        why="$calls calls have ended"
        break
    fi
    if [ -n "$duration" ] && awk "BEGIN{exit !($SECONDS - $start >= $duration)}"; then
        why="$duration s have passed"
        break
    fi
    vesk_nap 0.5
done
interrupted=""
if [ "$vesk_stopping" = 1 ]; then
    # Ctrl-C or SIGTERM: the engine stops the run itself (no new call, the
    # calls in progress end); a second one ends it at once.
    interrupted="$vesk_signal"
    echo "run: interrupted, stopping brox: no new calls; the calls in progress end (Ctrl-C again ends it at once)"
    vesk_engine_interrupt
else
    echo "run: $why, stopping brox"
    vesk_engine_stop
    # Not its own end (155, the console's exit): a signal, a crash, ...
    case "$vesk_engine_code" in 0 | 155) ;; *) echo "run: brox ended with $vesk_engine_code" ;; esac
fi

# The records: "calls N done D failed F error E", then the causes of the
# calls that failed or erred, grouped without their varying figures
# ("no answer after 19 s" and "... 21 s" are one cause).
summary=$(python3 - "$results" <<'PY'
import collections, csv, re, sys
try:
    rows = list(csv.DictReader(open(sys.argv[1], newline="")))
except OSError:
    rows = []
results = collections.Counter(r["result"] for r in rows)
print(f"calls {len(rows)} done {results['done']} failed {results['failed']} error {results['error']}")
def group(cause):
    cause = re.sub(r"\s*\b(after|in|for)\s+[\d.,]+\s*(s|ms|seconds?)\b", "", cause)
    return re.sub(r"\s+", " ", cause).strip()
causes = collections.Counter(group(r["cause"]) for r in rows if r["result"] != "done" and r["cause"])
for cause, n in causes.most_common(5):
    print(f"run: causes: {cause}: {n} call{'s' if n != 1 else ''}")
PY
)
echo "$summary"
read -r _ ended _ done_calls _ failed_calls _ error_calls <<<"$(head -n 1 <<<"$summary")"
echo "run: results in $results and $(dirname "$results")/brox-results.xml, logs in $work/logs"
case "$interrupted" in
    INT) exit 130 ;;
    TERM) exit 143 ;;
esac
if [ "$failed_calls" -gt 0 ] || [ "$error_calls" -gt 0 ]; then
    exit 1
fi
if [ -n "$calls" ] && [ "$ended" -lt "$calls" ]; then
    echo "run: only $ended of $calls calls ended" >&2
    exit 1
fi
[ "$why" = "brox ended by itself" ] && exit 1
exit 0
