# shellcheck shell=bash
# Shared by the dev scripts (sourced): checks of option values, the build of
# build/release under a lock, the channel layer's configuration for SIP on
# loopback, and the engine brox run in a working folder with its console on
# a pipe we hold, stopped cleanly on Ctrl-C or SIGTERM.
#
# A script sets vesk_name (the name its lines begin with) before it uses these.

vesk_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
vesk_name="${vesk_name:-dev}"
# A console line to an engine that has ended must not end us.
trap '' PIPE

# ---------------------------------------------------------------------------
# Options

# One line naming the problem, then exit 2.
vesk_usage_error() {
    echo "$vesk_name: $*" >&2
    exit 2
}

# vesk_need OPTION COUNT: the option needs a value (COUNT is the number of
# words left, the option's own included).
vesk_need() {
    [ "$2" -ge 2 ] || vesk_usage_error "$1 needs a value"
}

# vesk_uint OPTION VALUE MIN MAX: a whole number within the bounds.
vesk_uint() {
    if [[ ! "$2" =~ ^[0-9]+$ ]] || [ "${#2}" -gt 9 ] || [ "$2" -lt "$3" ] || [ "$2" -gt "$4" ]; then
        vesk_usage_error "$1 needs a whole number from $3 to $4, not '$2'"
    fi
}

# vesk_port OPTION VALUE
vesk_port() { vesk_uint "$1" "$2" 1 65535; }

# vesk_positive OPTION VALUE: a number above 0 (decimals allowed).
vesk_positive() {
    if [[ ! "$2" =~ ^[0-9]+([.][0-9]+)?$ ]] || ! awk "BEGIN{exit !($2 > 0)}"; then
        vesk_usage_error "$1 needs a number above 0, not '$2'"
    fi
}

# vesk_free_port sip | rtp COUNT: a free port (or the first of a block).
vesk_free_port() {
    python3 "$vesk_root/dev/free_port.py" "$@" || vesk_usage_error "no free port found"
}

# ---------------------------------------------------------------------------
# The build

# vesk_build [TARGET...]: the optimised build in build/release (every program
# when no target is named), one dev script at a time: another one that is
# building the folder makes this one wait, with a line that says so.
# Sets vesk_bin to the programs' folder. VESK_BIN=<folder> uses the programs
# there instead, without building. CMAKE_BUILD_PARALLEL_LEVEL=<jobs> limits the
# compilers run at once (default: one per processor).
vesk_build() {
    if [ -n "${VESK_BIN:-}" ]; then
        vesk_bin="$(cd "$VESK_BIN" && pwd)" || vesk_usage_error "VESK_BIN '$VESK_BIN' is no folder"
        return 0
    fi
    bash "$vesk_root/dev/deps.sh"
    local dir="$vesk_root/build/release"
    mkdir -p "$vesk_root/build"
    local lock="$vesk_root/build/release.lock"
    exec 8>"$lock"
    if ! flock -n 8; then
        echo "$vesk_name: waiting for the build in build/release (another dev script is building it)"
        flock 8
    fi
    local targets=()
    local target
    for target in "$@"; do targets+=(--target "$target"); done
    # The compiler's words (warnings too) go to a log; its end is shown when
    # the build fails.
    mkdir -p "$dir"
    local log="$dir/build.log"
    [ -e "$dir/bin/brox" ] ||
        echo "$vesk_name: building build/release (the first build takes several minutes; its output is in build/release/build.log)"
    { cmake -S "$vesk_root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF -DVESK_BENCH=ON &&
        cmake --build "$dir" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${targets[@]}"; } >"$log" 2>&1
    local code=$?
    flock -u 8
    exec 8>&-
    if [ "$code" != 0 ]; then
        echo "$vesk_name: the build failed; the end of build/release/build.log:" >&2
        tail -n 40 "$log" >&2
        exit 2
    fi
    vesk_bin="$dir/bin"
}

# ---------------------------------------------------------------------------
# The channel layer's configuration

# vesk_layer_config FILE CONFIG SIP_PORT TCP RTP_BASE [SIP_MORE [ELEMENTS [RTP_MORE]]]:
# SIP on 127.0.0.1 (UDP on SIP_PORT; with TCP=1 TCP there too, with TCP=only
# TCP alone), A-law preferred (u-law is always the fall-back), telephone
# events on payload 101 (VESK_DTMF_PAYLOAD=N: on N), RTP ports from RTP_BASE
# (0: picked by the system);
# SIP_MORE more attributes of the Sip element (each after a blank), ELEMENTS
# more elements (whole lines), RTP_MORE more attributes of the Rtp element.
# VESK_LOG_LEVEL (Error, Warning, Info, ...) sets the layer's log level.
vesk_layer_config() {
    local file="$1" config="$2" port="$3" tcp="$4" base="$5" more="${6:-}" elements="${7:-}" rtpMore="${8:-}"
    local transport="UdpPort=\"$port\""
    [ "$tcp" = 1 ] && transport="UdpPort=\"$port\" TcpPort=\"$port\""
    [ "$tcp" = only ] && transport="TcpPort=\"$port\""
    local logTag=""
    [ -n "${VESK_LOG_LEVEL:-}" ] && logTag="<Log Level=\"$VESK_LOG_LEVEL\"/>"
    cat >"$file" <<EOF
<ClassConfig><Configuration Name="$config">$logTag
  <Sip $transport ViaIp="127.0.0.1" Middleman="true"$more/>
$elements  <Environment SpeakRtpPortBase="$base"/>
  <Rtp Coders="8|squeezer/RtpCoderAlaw|PCMA/8000|wav|8000" ExpectedDtmfPayload="${VESK_DTMF_PAYLOAD:-101}" HighMark="20"$rtpMore/>
  <Services><Lines Instance="siplines" CallControl="callwire" Media="mediawire"/></Services>
</Configuration></ClassConfig>
EOF
}

# ---------------------------------------------------------------------------
# The engine

# vesk_nap SECONDS: a pause that a trapped signal ends at once.
vesk_nap() {
    sleep "$1" &
    local nap=$!
    wait "$nap" 2>/dev/null || kill "$nap" 2>/dev/null || true
}

# Ctrl-C and SIGTERM only note that the run is to stop (and which signal
# came); the script's loop stops the engine and finishes.
vesk_stopping=0
vesk_signal=""
vesk_trap_stop() {
    trap 'vesk_stopping=1; vesk_signal=INT' INT
    trap 'vesk_stopping=1; vesk_signal=TERM' TERM
}

# vesk_engine_start WORK FILTER SCRIPT [MODE]: runs brox MODE -f SCRIPT in the
# working folder WORK (the script in WORK/scripts). Its console is a pipe
# we hold (vesk_engine_send); it runs in a session of its own, so a
# terminal's Ctrl-C reaches only us. Its output goes whole to WORK/brox.out
# and to the function FILTER on its standard input (FILTER runs in a
# subshell of its own and ignores Ctrl-C, so it sees the engine's last
# lines). A filter that reads the lines in bash (vesk_engine_lines) reads
# them a byte at a time: at thousands of lines a second the engine would
# wait for it, so a busy filter reads them with a program (awk, grep).
vesk_engine_start() {
    local work="$1" filter="$2" script="$3" mode="${4:-}"
    local fifo="$work/console"
    rm -f "$fifo"
    mkfifo "$fifo"
    : >"$work/brox.out"
    # shellcheck disable=SC2086
    (cd "$work" && exec setsid "$vesk_bin/brox" $mode -f "$script" <"$fifo" > >(vesk_engine_output "$work" "$filter") 2>&1) &
    vesk_engine_pid=$!
    vesk_engine_work="$work"
    exec 7>"$fifo"
}

vesk_engine_output() {
    trap '' INT TERM
    local work="$1" filter="$2"
    tee -a -p "$work/brox.out" | "$filter"
}

# vesk_engine_lines FUNCTION: FUNCTION for each line of the standard input
# (a filter of a few lines a second).
vesk_engine_lines() {
    local line
    while IFS= read -r line; do
        "$1" "$line"
    done
}

# vesk_engine_send LINE: a console line.
vesk_engine_send() {
    printf '%s\n' "$1" >&7 2>/dev/null || true
}

vesk_engine_alive() {
    kill -0 "$vesk_engine_pid" 2>/dev/null
}

# vesk_engine_wait_for WORK PATTERN SECONDS: true once the engine printed a
# line that holds PATTERN (a fixed text); false when it ended first, the
# time passed or we were told to stop.
vesk_engine_wait_for() {
    local work="$1" pattern="$2" limit=$((SECONDS + $3))
    while [ "$SECONDS" -lt "$limit" ] && [ "$vesk_stopping" = 0 ]; do
        grep -qaF -- "$pattern" "$work/brox.out" 2>/dev/null && return 0
        vesk_engine_alive || { grep -qaF -- "$pattern" "$work/brox.out"; return; }
        vesk_nap 0.1
    done
    return 1
}

# After Ctrl-C: the engine gets the signal itself (in a session of its
# own, the terminal's does not reach it): it places no new call, lets the
# calls in progress end (it hangs up those still going after 10 s), writes
# its records and logs and ends. Another Ctrl-C (or SIGTERM) sends it again:
# the engine ends at once. SIGKILL after a minute. Sets vesk_engine_code.
vesk_engine_interrupt() {
    local again=0
    trap 'again=1' INT TERM
    kill -INT "$vesk_engine_pid" 2>/dev/null || true
    # Counted in this shell: a second Ctrl-C reaches every process of the
    # group, and would cut short a command that made the list of tries.
    local tries=0
    while [ "$tries" -lt 600 ]; do
        tries=$((tries + 1))
        vesk_engine_alive || break
        if [ "$again" = 1 ]; then
            again=2
            echo "$vesk_name: ending brox at once"
            kill -INT "$vesk_engine_pid" 2>/dev/null || true
        fi
        vesk_nap 0.1
    done
    if vesk_engine_alive; then
        echo "$vesk_name: brox did not exit, ending it" >&2
        kill -KILL "$vesk_engine_pid" 2>/dev/null || true
    fi
    vesk_engine_code=0
    wait "$vesk_engine_pid" 2>/dev/null || vesk_engine_code=$?
    exec 7>&-
    trap '' INT TERM
}

# Stops the engine: "stop", then "exit" once a second until it has ended
# (exit is refused while calls still end); SIGTERM after a minute, SIGKILL
# after 5 s more. Sets vesk_engine_code to its exit code.
vesk_engine_stop() {
    trap '' INT TERM
    vesk_engine_send stop
    local tries
    for tries in $(seq 1 60); do
        vesk_engine_alive || break
        vesk_engine_send exit
        vesk_nap 1
    done
    if vesk_engine_alive; then
        echo "$vesk_name: brox did not exit, ending it" >&2
        kill -TERM "$vesk_engine_pid" 2>/dev/null || true
        for tries in $(seq 1 50); do
            vesk_engine_alive || break
            vesk_nap 0.1
        done
        kill -KILL "$vesk_engine_pid" 2>/dev/null || true
    fi
    vesk_engine_code=0
    wait "$vesk_engine_pid" 2>/dev/null || vesk_engine_code=$?
    exec 7>&-
    vesk_trap_stop
    # A crash (SIGILL, SIGABRT as a sanitizer's abort, SIGBUS, SIGFPE,
    # SIGSEGV): its last words. (155 is the engine's own exit.)
    local out="$vesk_engine_work/brox.out"
    case "$vesk_engine_code" in
        132 | 134 | 135 | 136 | 139)
            echo "$vesk_name: brox crashed ($vesk_engine_code); the end of $out:" >&2
            tail -n 120 "$out" >&2 ;;
    esac
}
