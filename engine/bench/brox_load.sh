#!/usr/bin/env bash
# Load figures of the engine on the simulated application (lom_sim):
#   commands   commands per second, 8 workers x 50 channels running a
#              NOOP/VARIABLE/DELAY loop, at log level Warning and at Info
#              (a DELAY 0 waits for the next pass of the time-out queue),
#              and the same loop without the DELAY ("busy")
#   lateness   DELAY lateness p50/p99 (ms), 400 channels, TimeoutGranularity 1
#   idle       CPU use of 500 channels that wait in a long DELAY (time-outs pending)
# Usage: brox_load.sh path/to/brox [seconds]   (build with dev/main.sh first)
set -euo pipefail
brox=$(realpath "$1")
seconds=${2:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# script NAME THREADS CHANNELS LEVEL BODY: a receiver script (it starts by itself).
script() {
    local name=$1 threads=$2 channels=$3 level=$4 body=$5
    mkdir -p "$work/$name/scripts"
    cat > "$work/$name/scripts/load.xml" <<EOF
<?xml version="1.0"?>
<BROXScript>
  <Properties>
    <Instance Name="load" Description="load figures"/>
    <UseArchitecture Value="sim"/>
    <NumberOfThreads Value="$threads"/>
    <NumberOfChannels Value="$channels"/>
    <TimeoutGranularity Value="1"/>
    <SimDelay Value="10"/>
    <LogLevel Value="$level"/>
    <MaxErrorsAllowed Value="100000"/>
    <MaxErrorsAllowedPerChan Value="100000"/>
  </Properties>
  <CallScripts>
    <Receiver>
$body
    </Receiver>
  </CallScripts>
</BROXScript>
EOF
}

# run NAME: runs the engine for the given seconds, then stop and exit.
run() {
    local name=$1
    (cd "$work/$name" && {
        sleep "$seconds"
        printf 'stop\n'
        for _ in $(seq 1 60); do printf 'exit\n'; sleep 1; done
    } | "$brox" -r -f load.xml > out.txt 2>&1 || true)
}

# The loop: 50 rounds of NOOP, VARIABLE, DELAY 0 and LOOP, then one OUTPUT.
readonly loop_body='      <NOOP Label="BROXStartCall"/>
      <VARIABLE VariableName="$n" Operation="Set" Value="0"/>
      <NOOP Label="Top"/>
      <VARIABLE VariableName="$n" Operation="+" Value="1"/>
      <DELAY Duration="0"/>
      <LOOP LoopName="rounds" LoopCount="50" DestLabel="Top"/>
      <OUTPUT Format="done *" Values="$n"/>
      <GOTO DestLabel="BROXEndCall"/>
      <NOOP Label="BROXEndCall"/>'
readonly commands_per_call=$((2 + 50 * 4 + 3))
# The same without the DELAY: the commands alone, bound by the processor.
readonly busy_body=${loop_body/'      <DELAY Duration="0"/>
'/}
readonly busy_commands_per_call=$((2 + 50 * 3 + 3))

# commands LEVEL [busy]
commands() {
    local level=$1 body=$loop_body per_call=$commands_per_call name="commands-$1"
    if [ "${2:-}" = busy ]; then body=$busy_body; per_call=$busy_commands_per_call; name="busy-$1"; fi
    script "$name" 8 50 "$level" "$body"
    run "$name"
    python3 - "$work/$name" "$per_call" "$level ${2:-}" <<'EOF'
import glob, re, sys
from datetime import datetime
folder, per_call, level = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def stamp(line):
    return datetime.strptime(line[:18], "%m/%d %H:%M:%S.%f").timestamp()
dated = re.compile(r"\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d ")
done = []
start = stop = None
for line in open(folder + "/out.txt", errors="replace"):
    if not dated.match(line):
        continue
    if "'done 50'" in line:
        done.append(stamp(line))
    if start is None and "WRK:" in line and "ready" in line:
        start = stamp(line)
    if "Command 'stop' received" in line:
        stop = stamp(line)
calls = sum(1 for t in done if start <= t <= stop)
print(f"commands/s at {level}: {calls * per_call / (stop - start):,.0f} "
      f"({calls} calls of {per_call} commands in {stop - start:.1f} s, 400 channels)")
EOF
}

lateness() {
    local name=lateness
    script "$name" 8 50 Info '      <DELAY Label="BROXStartCall" Duration="1"/>
      <GOTO DestLabel="BROXEndCall"/>
      <NOOP Label="BROXEndCall"/>'
    run "$name"
    python3 - "$work/$name" <<'EOF'
import glob, re, sys
from datetime import datetime
def stamp(line):
    return datetime.strptime(line[:18], "%m/%d %H:%M:%S.%f").timestamp()
started = {}
late = []
for path in glob.glob(sys.argv[1] + "/logs/load-t_*_*.txt"):
    for line in open(path, errors="replace"):
        m = re.match(r".{18} -\d+--(\d{4}) ", line)
        if not m:
            continue
        channel = m.group(1)
        if "Started Delay of 1 ticks" in line:
            started[channel] = stamp(line)
        elif "expired, thread" in line and channel in started:
            late.append((stamp(line) - started.pop(channel)) * 1000.0 - 100.0)
late.sort()
pick = lambda q: late[min(len(late) - 1, int(q * len(late)))]
print(f"DELAY 100 ms lateness over {len(late)} delays, 400 channels: "
      f"p50 {pick(0.50):.0f} ms, p99 {pick(0.99):.0f} ms, max {late[-1]:.0f} ms")
EOF
}

idle() {
    local name=idle
    script "$name" 10 50 Warning '      <DELAY Label="BROXStartCall" Duration="100000"/>
      <NOOP Label="BROXEndCall"/>'
    mkdir -p "$work/$name"
    (cd "$work/$name" && { sleep $((seconds + 5)); printf 'stop\n'; for _ in $(seq 1 60); do printf 'exit\n'; sleep 1; done; } |
        "$brox" -r -f load.xml > out.txt 2>&1 &
     sleep 4
     pid=$(pgrep -n -f "$brox -r -f load.xml")
     ticks=$(getconf CLK_TCK)
     cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
     before=$(cpu); sleep "$seconds"; after=$(cpu)
     awk -v d=$((after - before)) -v t="$ticks" -v s="$seconds" \
         'BEGIN { printf "idle: 500 channels in DELAY use %.2f%% of one core\n", 100 * d / t / s }'
     wait)
}

commands Warning
commands Info
commands Warning busy
commands Info busy
lateness
idle
