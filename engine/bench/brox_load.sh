#!/usr/bin/env bash
# Load figures of the engine on the simulated application (not a test:
# it prints measurements). Usage: brox_load.sh path/to/brox [seconds]
#  1. commands per second, 8 workers x 50 channels running a
#     NOOP/VARIABLE/DELAY loop, at log level Warning and at Info;
#  2. time-out lateness p50/p99 of 400 channels in DELAY (1 s) with
#     TimeoutGranularity 1, from a TIMER histogram of 1 ms buckets;
#  3. the CPU cost of 500 idle channels.
set -u
trap '' PIPE  # typing into an engine that has just ended must not end this script
brox=$(realpath "$1")
seconds="${2:-20}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tck=$(getconf CLK_TCK)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# script FILE LOGLEVEL THREADS CHANNELS BODY
script() {
    cat > "$1" <<XML
<?xml version="1.0"?>
<BROXScript>
  <Properties>
    <Instance Name="load"/>
    <UseArchitecture Value="sim"/>
    <NumberOfThreads Value="$3"/>
    <NumberOfChannels Value="$4"/>
    <TimeoutGranularity Value="1"/>
    <LogLevel Value="$2"/>
    <MaxErrorsAllowed Value="1000"/>
    <MaxErrorsAllowedPerChan Value="100"/>
  </Properties>
  <CallScripts>
    <Sender>
      <NOOP Label="BROXStartCall"/>
      $5
      <NOOP Label="BROXEndCall"/>
    </Sender>
    <Receiver><NOOP Label="BROXStartCall"/><NOOP Label="BROXEndCall"/></Receiver>
  </CallScripts>
</BROXScript>
XML
}

# One inner pass: 5 commands; a call: 10 passes and the two ends = 52 commands.
loop_body='<VARIABLE Label="Top" VariableName="$n" Operation="+" Value="1"/>
      <NOOP/>
      <VARIABLE VariableName="$s" Operation="Set" Value="text"/>
      <DELAY Duration="1"/>
      <LOOP LoopName="l" LoopCount="10" DestLabel="Top"/>'

# run NAME ACTIVE-SECONDS : starts brox in $work/NAME, types start, measures
# CPU over the active seconds, stops and exits. Sets CPU and OUT.
run() {
    local dir="$work/$1" active="$2"
    mkdir -p "$dir/logs" "$dir/plots"
    mkfifo "$dir/in"
    (cd "$dir" && exec "$brox" -s -f load.xml < "$dir/in" > "$dir/out.txt" 2>&1) &
    local pid=$!
    exec 7> "$dir/in"
    sleep 3
    printf 'start\n' >&7
    sleep 1
    local bpid=$pid  # the subshell became brox (exec)
    local before
    before=$(cpu_ticks "$bpid")
    sleep "$active"
    local after
    after=$(cpu_ticks "$bpid")
    CPU=$(echo "scale=1; ($after - $before) * 100 / ($tck * $active)" | bc)
    printf 'stop\n' >&7
    for _ in $(seq 1 30); do sleep 1; printf 'exit\n' >&7 2>/dev/null || break; kill -0 "$bpid" 2>/dev/null || break; done
    exec 7>&-
    if kill -0 "$bpid" 2>/dev/null; then
        echo "($1: the engine did not end; stopped)"
        kill "$bpid"
    fi
    wait "$pid" 2>/dev/null
    OUT="$dir/out.txt"
}

for level in Warning Info; do
    mkdir -p "$work/cmds-$level/scripts"
    script "$work/cmds-$level/scripts/load.xml" "$level" 8 50 "$loop_body"
    run "cmds-$level" "$seconds"
    calls=$(grep -o 'User exit after [0-9]* calls' "$OUT" | grep -o '[0-9]*' | head -1)
    echo "commands/s, 8x50 NOOP/VARIABLE/DELAY, log $level: ~$(( ${calls:-0} * 52 / (seconds + 1) )) (calls started ${calls:-0} in ~$((seconds + 1)) s; CPU ${CPU}% of one core)"
done

mkdir -p "$work/late/scripts"
script "$work/late/scripts/load.xml" Warning 8 50 '<TIMER Label="Top" TimerType="Start" TimerName="late" MinPeriod="10" MaxPeriod="12" Buckets="200"/>
      <DELAY Duration="10"/>
      <TIMER TimerType="Stop" TimerName="late" MinPeriod="10" MaxPeriod="12" Buckets="200"/>
      <LOOP LoopName="l" LoopCount="5" DestLabel="Top"/>'
run late "$seconds"
if [ -f "$work/late/plots/late.dat" ]; then
    awk '{ n += $2; c[NR] = $2; e[NR] = $1 } END {
        if (n == 0) { print "lateness: no samples"; exit }
        s = 0; p50 = -1; p99 = -1
        for (i = 1; i <= NR; ++i) { s += c[i]; if (p50 < 0 && s >= n * 0.5) p50 = e[i]; if (p99 < 0 && s >= n * 0.99) p99 = e[i] }
        printf "time-out lateness, 400 channels in DELAY 1 s, TimeoutGranularity 1: p50 %.0f ms, p99 %.0f ms (%d samples, 1 ms buckets)\n", (p50 - 1.0) * 1000, (p99 - 1.0) * 1000, n
    }' "$work/late/plots/late.dat"
else
    echo "lateness: no histogram written"; tail -5 "$OUT"
fi

mkdir -p "$work/idle/scripts"
# The DELAY outlasts the measurement a little: the stop waits for it.
script "$work/idle/scripts/load.xml" Warning 10 50 "<DELAY Duration=\"$(( (seconds + 3) * 10 ))\"/>"
run idle "$seconds"
echo "500 channels waiting in a DELAY: CPU ${CPU}% of one core"
