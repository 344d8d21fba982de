# Sourced by the end-to-end scripts: waiting for what a check needs, each
# wait with an upper bound, none a fixed pause.
#   read_until FD PATTERN SECONDS [COPY]
#       reads lines from FD (each appended to COPY when given) until one
#       matches PATTERN (an extended regular expression); 0: a line matched,
#       1: the output ended first, 2: SECONDS passed first
#   file_until FILE PATTERN SECONDS
#       follows FILE (which may not be there yet) as another process writes
#       it, from its first line, until a line matches PATTERN; 0: a line
#       matched, 2: SECONDS passed first. tail -F wakes on each write
#       (inotify): nothing is polled.
#   wait_exit PID SECONDS
#       waits until the process PID has ended; false when SECONDS passed
#       first
#   poll_until SECONDS COMMAND...
#       runs COMMAND until it succeeds; false when SECONDS passed first. Only
#       for what no event announces (a port another process takes, a window
#       that shows): the one place these scripts poll.
#   port_taken udp|tcp PORT
#       true once a process holds PORT on 127.0.0.1 (bound for UDP, listening
#       for TCP)

read_until() {
    local fd=$1 pattern=$2 deadline=$((SECONDS + $3)) copy=${4:-/dev/null} line status
    while [ "$SECONDS" -lt "$deadline" ]; do
        IFS= read -r -t $((deadline - SECONDS)) -u "$fd" line
        status=$?
        # Above 128: the time ran out; otherwise not 0: the output ended (a
        # last line without its newline is kept all the same).
        [ "$status" -gt 128 ] && return 2
        if [ "$status" != 0 ]; then
            [ -n "$line" ] && printf '%s\n' "$line" >>"$copy"
            [ -n "$line" ] && [[ $line =~ $pattern ]] && return 0
            return 1
        fi
        printf '%s\n' "$line" >>"$copy"
        [[ $line =~ $pattern ]] && return 0
    done
    return 2
}

file_until() {
    local file=$1 pattern=$2 seconds=$3 fd tail_pid status
    exec {fd}< <(exec tail -n +1 -F "$file" 2>/dev/null)
    tail_pid=$!
    read_until "$fd" "$pattern" "$seconds"
    status=$?
    kill "$tail_pid" 2>/dev/null
    exec {fd}<&-
    [ "$status" = 0 ] && return 0
    return 2
}

wait_exit() {
    # tail ends as soon as the process is gone (bash reaps its children as
    # they end, so a child of ours is never seen as a zombie here).
    timeout "$2" tail --pid="$1" -s 0.05 -f /dev/null
}

poll_until() {
    local deadline=$((${EPOCHREALTIME/./} + $1 * 1000000))
    shift
    until "$@"; do
        [ "${EPOCHREALTIME/./}" -ge "$deadline" ] && return 1
        sleep 0.05
    done
}

port_taken() {
    python3 - "$1" "$2" <<'PY'
import socket, sys
kind, port = sys.argv[1], int(sys.argv[2])
if kind == "tcp":
    with socket.socket() as s:
        sys.exit(0 if s.connect_ex(("127.0.0.1", port)) == 0 else 1)
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        sys.exit(0)
sys.exit(1)
PY
}
