# Sourced by the end-to-end scripts: the engine started in a folder with a
# console the script types on, and waits for the lines it prints.
#   brox_start FOLDER ARGS...   starts "$brox" ARGS in FOLDER (its output in
#                               FOLDER/$brox_out, out.txt unless set)
#   brox_type LINE              types one console line
#   brox_wait TEXT [SECONDS]    waits until the output holds TEXT; false when the
#                               engine ended or SECONDS (default 60) passed first
#   brox_stop_and_exit THREADS  types "stop", waits for every thread's end and
#                               the load prompt, then brox_exit; false when a
#                               line did not come (the engine is ended all the same)
#   brox_exit [SECONDS]         types "exit" (again each second: it is refused
#                               while a script still runs) until the engine ends;
#                               its exit code in $brox_code (-1 when it did not end)
# A line typed as the engine ends must not end the script.
trap '' PIPE
# shellcheck source=lib/wait.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/wait.sh"

brox_start() {
    brox_dir="$1"
    shift
    rm -f "$brox_dir/console"
    mkfifo "$brox_dir/console"
    (cd "$brox_dir" && exec "$brox" "$@" < console > "${brox_out:-out.txt}" 2>&1) &
    brox_pid=$!
    # Held open for writing so that the engine never sees the console end.
    exec {brox_fd}> "$brox_dir/console"
}

brox_type() { printf '%s\n' "$1" >&"$brox_fd" 2>/dev/null; }

brox_wait() {
    local text="$1" seconds=${2:-60} file="$brox_dir/${brox_out:-out.txt}"
    # The output read as it is written, from its first line: tail ends when
    # the engine does or the time runs out (or, after a match, at the next
    # line it passes on).
    grep -qF -- "$text" < <(timeout "$seconds" tail -n +1 -F -s 0.1 --pid="$brox_pid" "$file" 2>/dev/null) &&
        return 0
    grep -qF -- "$text" "$file" 2>/dev/null
}

brox_exit() {
    local seconds=${1:-60} i
    for ((i = 0; i < seconds; i++)); do
        # Refused while a script still runs: typed again each second.
        brox_type exit
        if wait_exit "$brox_pid" 1; then
            wait "$brox_pid"
            brox_code=$?
            exec {brox_fd}>&-
            return
        fi
    done
    kill -9 "$brox_pid" 2>/dev/null
    wait "$brox_pid" 2>/dev/null
    exec {brox_fd}>&-
    brox_code=-1
}

brox_stop_and_exit() {
    local ok=0 thread
    brox_type stop
    for ((thread = 1; thread <= $1; thread++)); do
        brox_wait "$(printf 'Thread %2d ended.' "$thread")" || ok=1
    done
    brox_wait "Ready to accept the load command" || ok=1
    brox_exit
    return $ok
}
