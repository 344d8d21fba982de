#!/usr/bin/env bash
# A SIP peer made of the suite's own parts: the engine brox with the
# channel-layer application lom_class over the SIP platform callwire and the
# RTP platform mediawire, run in a scratch working folder under build/.
#
#   dev/sip-peer.sh answer [--port N] [--tcp] [--channels C] [--rtp-base B]
#       answers every call on 127.0.0.1:N (default 5062; UDP, and TCP on the
#       same port with --tcp) with C channels (default 16; one is kept in
#       reserve to answer 486, so C-1 calls at once): plays a prompt, records
#       the caller's audio (recordings/caller-<channel>-<call>-<NNN>.wav in the
#       working folder, NNN the layer's channel number, from 000), reports
#       each digit, and hangs up when the caller does. Our RTP ports are B + 2 x channel (default 44000). Runs until
#       interrupted; SIGINT and SIGTERM stop the engine cleanly.
#   dev/sip-peer.sh call TARGET [--calls N] [--rate R] [--tcp]
#       places N calls (default 1) to TARGET (sip:user@host:port, or host:port
#       for sip:service@host:port), about R a second (default 1), over UDP, or
#       TCP with --tcp. Each call plays a prompt, sends the digits "123#" as
#       telephone events and hangs up about 2 s later. Prints one summary line
#       "calls N connected C failed F" and ends with 0 when every call
#       connected and ended. Our SIP port is a free one; RTP ports are picked
#       by the system.
#
# Builds the needed programs (optimised, in build/release) when they are not
# up to date. VESK_BIN=<folder> uses the programs of that folder instead
# (no build); VESK_WORK=<folder> names the working folder; VESK_LOG_LEVEL
# (Error, Warning, Info, ...) sets the log level of the layer and of the
# engine (load runs: at Warning a call writes no log line of its own).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

usage() {
    cat <<'EOF'
Usage: dev/sip-peer.sh answer [--port N] [--tcp] [--channels C] [--rtp-base B]
       dev/sip-peer.sh call TARGET [--calls N] [--rate R] [--tcp]
EOF
}

die() {
    echo "sip-peer: $*" >&2
    exit 2
}

# Sets $bin to a folder holding brox, lom_class, callwire and mediawire.
build() {
    if [ -n "${VESK_BIN:-}" ]; then
        bin="$(cd "$VESK_BIN" && pwd)"
        return
    fi
    bash "$root/dev/deps.sh"
    local dir="$root/build/release"
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF -DVESK_BENCH=ON >/dev/null
    cmake --build "$dir" -j"$(nproc)" --target brox lom_class callwire mediawire >/dev/null
    bin="$dir/bin"
}

# A fresh working folder: $work, with scripts/, prompts/ and recordings/.
prepare_work() {
    local name="$1"
    work="${VESK_WORK:-$root/build/sip-peer/$name-$$}"
    rm -rf "$work"
    mkdir -p "$work/scripts" "$work/prompts" "$work/recordings"
    work="$(cd "$work" && pwd)"
}

# The prompt every call hears: a spoken sentence (a tone when flite is
# missing), 8 kHz u-law WAVE.
make_prompt() {
    local out="$work/prompts/hello.wav"
    if command -v flite >/dev/null; then
        flite -t "Hello. You have reached the answering peer. Your call is recorded." -o "$work/prompts/raw.wav"
        sox -q "$work/prompts/raw.wav" -r 8000 -c 1 -e u-law "$out"
        rm -f "$work/prompts/raw.wav"
    else
        sox -q -n -r 8000 -c 1 -e u-law "$out" synth 3 sine 440 vol 0.5
    fi
}

# The layer's configuration: SIP on 127.0.0.1, A-law preferred (u-law is
# always the fall-back; prompts stay WAVE files for either), telephone events
# on payload 101, RTP streams on.
write_layer_config() {
    local config="$1" port="$2" tcp="$3" base="$4"
    local tcpPort=""
    [ "$tcp" = 1 ] && tcpPort=" TcpPort=\"$port\""
    local logTag=""
    [ -n "${VESK_LOG_LEVEL:-}" ] && logTag="<Log Level=\"$VESK_LOG_LEVEL\"/>"
    cat >"$work/class.xml" <<EOF
<ClassConfig><Configuration Name="$config">$logTag
  <Sip UdpPort="$port"$tcpPort ViaIp="127.0.0.1" Middleman="true"/>
  <Environment SpeakRtpPortBase="$base"/>
  <Rtp Coders="8|squeezer/RtpCoderAlaw|PCMA/8000|wav|8000" ExpectedDtmfPayload="101" HighMark="20"/>
  <Services><Lines Instance="siplines" CallControl="callwire" Media="mediawire"/></Services>
</Configuration></ClassConfig>
EOF
}

# Script properties for C channels: workers of at most 125 channels.
script_properties() {
    local instance="$1" config="$2" channels="$3"
    local workers=$(((channels + 124) / 125))
    local each=$(((channels + workers - 1) / workers))
    total_channels=$((workers * each))
    cat <<EOF
  <Properties>
    <Instance Name="$instance"/>
    <UseArchitecture Value="class"/>
    <Class Configuration="$config"/>
    <NumberOfThreads Value="$workers"/>
    <NumberOfChannels Value="$each"/>
    <TimeoutGranularity Value="1"/>
    <LogLevel Value="${VESK_LOG_LEVEL:-Info}"/>
    <MaxErrorsAllowed Value="100000"/>
    <MaxErrorsAllowedPerChan Value="100000"/>
  </Properties>
EOF
}

# The answering call script: each channel waits for a call, answers, plays
# the prompt, records the caller asynchronously and reports digits one by
# one until the caller hangs up.
write_answer_script() {
    local channels="$1"
    {
        echo '<?xml version="1.0"?>'
        echo '<BROXScript>'
        script_properties sippeer answer "$channels"
        cat <<'EOF'
  <CallScripts>
    <Sender>
      <NOOP Label="BROXStartCall"/>
      <NOOP Label="BROXEndCall"/>
    </Sender>
    <Receiver>
      <NOOP Label="BROXStartCall"/>
      <VARIABLE VariableName="$calls" Operation="+" Value="0"/>
      <COMPARE CompareFieldName="$calls" CompareWith="0" MatchLabel="First" NoMatchLabel="Wait"/>
      <OUTPUT Label="First" Format="peer: channel * waiting" Values="$BROXChannelNumber"/>
      <WAITCALL Label="Wait"/>
      <VARIABLE VariableName="$calls" Operation="+" Value="1"/>
      <OUTPUT Format="peer: channel * call * from * to *" Values="$BROXChannelNumber:$calls:$BROXANI:$BROXDNIS"/>
      <OUTPUT Format="peer: channel * connected" Values="$BROXChannelNumber"/>
      <VARIABLE VariableName="$rec" Operation="Set" Value="caller-"/>
      <VARIABLE VariableName="$rec" Operation="Concat" Value="$BROXChannelNumber"/>
      <VARIABLE VariableName="$rec" Operation="Concat" Value="-"/>
      <VARIABLE VariableName="$rec" Operation="Concat" Value="$calls"/>
      <RECORD Message="$rec" Mode="Asynchronous"/>
      <PLAY-MESSAGE Message="hello.wav" Timeout="300"/>
      <OUTPUT Format="peer: channel * prompt played" Values="$BROXChannelNumber"/>
      <HEAR Label="Digit" NumberOfChars="1"/>
      <OUTPUT Format="peer: channel * digit *" Values="$BROXChannelNumber:$BROXOutputValue"/>
      <GOTO DestLabel="Digit"/>
      <OUTPUT Label="BROXHangup" Format="peer: channel * call * ended, recording recordings/*-NNN.wav" Values="$BROXChannelNumber:$calls:$rec"/>
      <GOTO DestLabel="BROXEndCall"/>
      <OUTPUT Label="BROXError" Format="peer: channel * error" Values="$BROXChannelNumber"/>
      <HANGUP Timeout="50"/>
      <NOOP Label="BROXEndCall"/>
    </Receiver>
  </CallScripts>
</BROXScript>
EOF
    } >"$work/scripts/answer.xml"
}

# Runs brox in $work on a script, its console fed through a pipe we hold,
# until it ends by itself or we are told to stop (SIGINT, SIGTERM): then
# "stop" and "exit" (refused while calls still run; asked again each
# second). The engine runs in its own session, so a terminal's Ctrl-C
# reaches only us. Ends with 0 for a clean stop.
run_brox() {
    local mode="$1" script="$2"
    local fifo="$work/console"
    rm -f "$fifo"
    mkfifo "$fifo"
    (cd "$work" && exec setsid "$bin/brox" "$mode" -f "$script" <"$fifo" > >(show_output) 2>&1) &
    brox_pid=$!
    exec 3>"$fifo"
    stopping=0
    trap 'stopping=1' INT TERM
    echo "sip-peer: brox $mode -f $script (pid $brox_pid) in $work"
    local code=0
    while :; do
        wait "$brox_pid" && code=0 || code=$?
        [ "$stopping" = 1 ] && break
        kill -0 "$brox_pid" 2>/dev/null && continue
        exec 3>&-
        echo "sip-peer: brox ended by itself with $code" >&2
        return 1
    done
    stop_brox
    wait "$brox_pid" 2>/dev/null && code=0 || code=$?
    exec 3>&-
    echo "sip-peer: stopped (logs in $work/logs, recordings in $work/recordings)"
    [ -e "$work/no-listener" ] && return 1
    # The engine's exit after "exit" is 155.
    [ "$code" = 155 ]
}

# The engine's output goes whole to $work/brox.out; shown are the script's
# "peer: ..." lines (but the first "waiting" of each channel) and
# "sip-peer: ready" once every channel waits for its first call.
show_output() {
    trap '' INT TERM
    local line text waiting=0
    while IFS= read -r line; do
        printf '%s\n' "$line" >>"$work/brox.out"
        case "$line" in
            *"'peer: channel "*" waiting'"*)
                waiting=$((waiting + 1))
                [ "$waiting" = "$total_channels" ] && echo "sip-peer: ready"
                ;;
            *"'peer: "*)
                text="${line#*\'peer: }"
                printf '%s\n' "${text%\'*}"
                ;;
            *"Unable to open SIP listener on port"*)
                # Another program has the port: nothing could reach us.
                if [ ! -e "$work/no-listener" ]; then
                    echo "sip-peer: unable to open the SIP listener on port ${line##* } (is it taken?)" >&2
                    touch "$work/no-listener"
                    kill -TERM $$
                fi
                ;;
        esac
    done
}

stop_brox() {
    trap '' INT TERM
    printf 'stop\n' >&3 2>/dev/null || true
    for _ in $(seq 1 60); do
        kill -0 "$brox_pid" 2>/dev/null || return 0
        printf 'exit\n' >&3 2>/dev/null || true
        sleep 1
    done
    echo "sip-peer: brox did not exit, ending it" >&2
    kill -TERM "$brox_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
        kill -0 "$brox_pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$brox_pid" 2>/dev/null || true
}

answer() {
    local port=5062 tcp=0 channels=16 base=44000
    while [ $# -gt 0 ]; do
        case "$1" in
            --port) port="${2:?--port needs a number}"; shift 2 ;;
            --tcp) tcp=1; shift ;;
            --channels) channels="${2:?--channels needs a number}"; shift 2 ;;
            --rtp-base) base="${2:?--rtp-base needs a number}"; shift 2 ;;
            *) usage >&2; die "unknown option '$1'" ;;
        esac
    done
    [[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] || die "bad port '$port'"
    [[ "$channels" =~ ^[0-9]+$ ]] && [ "$channels" -ge 2 ] || die "--channels needs at least 2"
    [[ "$base" =~ ^[0-9]+$ ]] && [ $((base + 2 * channels + 2)) -le 65535 ] || die "bad RTP port base '$base'"
    build
    prepare_work answer
    make_prompt
    write_layer_config answer "$port" "$tcp" "$base"
    write_answer_script "$channels"
    local transports=UDP
    [ "$tcp" = 1 ] && transports="UDP and TCP"
    echo "sip-peer: answering on 127.0.0.1:$port ($transports), $channels channels, RTP ports from $base"
    run_brox -r answer.xml
}

# A free port of 127.0.0.1 for both UDP and TCP, below the ports the system
# hands out for port 0.
free_port() {
    python3 "$root/dev/free_port.py" sip
}

# The calling layer: the instance listens on our port only to hear the
# answers (on TCP only with --tcp, so every call runs over TCP); RTP ports
# picked by the system (port base 0).
write_caller_config() {
    local config="$1" port="$2" tcp="$3"
    local transport="UdpPort=\"$port\""
    [ "$tcp" = 1 ] && transport="TcpPort=\"$port\""
    cat >"$work/class.xml" <<EOF
<ClassConfig><Configuration Name="$config">
  <Sip $transport ViaIp="127.0.0.1" Middleman="true"/>
  <Environment SpeakRtpPortBase="0"/>
  <Rtp Coders="8|squeezer/RtpCoderAlaw|PCMA/8000|wav|8000" ExpectedDtmfPayload="101" HighMark="20"/>
  <Services><Lines Instance="siplines" CallControl="callwire" Media="mediawire"/></Services>
</Configuration></ClassConfig>
EOF
}

# The prompt every call of ours plays: a short sentence (a tone when flite
# is missing), 8 kHz u-law WAVE.
make_caller_prompt() {
    local out="$work/prompts/caller.wav"
    if command -v flite >/dev/null; then
        flite -t "This is the calling peer. Here come my digits." -o "$work/prompts/raw.wav"
        sox -q "$work/prompts/raw.wav" -r 8000 -c 1 -e u-law "$out"
        rm -f "$work/prompts/raw.wav"
    else
        sox -q -n -r 8000 -c 1 -e u-law "$out" synth 1.5 sine 660 vol 0.5
    fi
}

# The calling script: channel n (from 1) places calls n, n + C, n + 2C, ...
# up to N; its first call starts (n - 1) / R s after the start, each later
# one a pause after the one before, so that C channels keep about R calls a
# second going. A call: MAKECALL, the prompt, "123#", 2 s, HANGUP.
write_call_script() {
    local target="$1" calls="$2" rate="$3" channels="$4" pause="$5"
    {
        echo '<?xml version="1.0"?>'
        echo '<BROXScript>'
        script_properties sipcaller call "$channels"
        cat <<EOF
  <CallScripts>
    <Sender>
      <NOOP Label="BROXStartCall"/>
      <VARIABLE VariableName="\$k" Operation="+" Value="0"/>
      <VARIABLE VariableName="\$index" Operation="Expr" Value="\$BROXChannelNumber + \$k * $channels"/>
      <COMPARE CompareFieldName="\$index" CompareWith="$calls" LessLabel="Pace" MatchLabel="Pace" GreaterLabel="Done"/>
      <COMPARE Label="Pace" CompareFieldName="\$k" CompareWith="0" MatchLabel="First" NoMatchLabel="Later"/>
      <VARIABLE Label="First" VariableName="\$wait" Operation="Expr" Value="int((\$BROXChannelNumber - 1) * 10 / $rate)"/>
      <GOTO DestLabel="Place"/>
      <VARIABLE Label="Later" VariableName="\$wait" Operation="Set" Value="$pause"/>
      <DELAY Label="Place" Duration="\$wait"/>
      <VARIABLE VariableName="\$k" Operation="+" Value="1"/>
      <VARIABLE VariableName="\$state" Operation="Set" Value="placed"/>
      <OUTPUT Format="peer: call * placed on channel *" Values="\$index:\$BROXChannelNumber"/>
      <MAKECALL Ani="0" Dnis="$target"/>
      <VARIABLE VariableName="\$state" Operation="Set" Value="connected"/>
      <OUTPUT Format="peer: call * connected" Values="\$index"/>
      <PLAY-MESSAGE Message="caller.wav" Timeout="300"/>
      <PLAY-DTMF DTMFString="123#"/>
      <DELAY Duration="20"/>
      <HANGUP Timeout="100"/>
      <OUTPUT Format="peer: call * ended" Values="\$index"/>
      <GOTO DestLabel="BROXEndCall"/>
      <STOP Label="Done"/>
      <COMPARE Label="BROXHangup" CompareFieldName="\$state" CompareWith="connected" MatchLabel="FarEnd" NoMatchLabel="Failed"/>
      <OUTPUT Label="FarEnd" Format="peer: call * failed: ended by the far end" Values="\$index"/>
      <GOTO DestLabel="BROXEndCall"/>
      <OUTPUT Label="Failed" Format="peer: call * failed" Values="\$index"/>
      <GOTO DestLabel="BROXEndCall"/>
      <OUTPUT Label="BROXError" Format="peer: call * failed: error" Values="\$index"/>
      <VARIABLE VariableName="\$state" Operation="Set" Value="over"/>
      <HANGUP Timeout="50"/>
      <NOOP Label="BROXEndCall"/>
    </Sender>
    <Receiver>
      <NOOP Label="BROXStartCall"/>
      <NOOP Label="BROXEndCall"/>
    </Receiver>
  </CallScripts>
</BROXScript>
EOF
    } >"$work/scripts/call.xml"
}

# How many calls have a line "peer: call K <what>..." so far (each call
# counted once).
count_calls() {
    local what="$1"
    (grep -ao "'peer: call [0-9]* $what" "$work/brox.out" || true) | awk '{print $3}' | sort -u | wc -l
}

call() {
    local target="" calls=1 rate=1 tcp=0
    while [ $# -gt 0 ]; do
        case "$1" in
            --calls) calls="${2:?--calls needs a number}"; shift 2 ;;
            --rate) rate="${2:?--rate needs a number}"; shift 2 ;;
            --tcp) tcp=1; shift ;;
            -*) usage >&2; die "unknown option '$1'" ;;
            *) [ -z "$target" ] || die "one TARGET only"; target="$1"; shift ;;
        esac
    done
    [ -n "$target" ] || { usage >&2; die "call needs a TARGET"; }
    [[ "$target" == *@* ]] || target="service@${target#sip:}"
    [[ "$target" == sip:* ]] || target="sip:$target"
    [[ "$calls" =~ ^[0-9]+$ ]] && [ "$calls" -ge 1 ] || die "bad --calls '$calls'"
    [[ "$rate" =~ ^[0-9]+([.][0-9]+)?$ ]] && awk "BEGIN{exit !($rate > 0)}" || die "bad --rate '$rate'"
    build
    prepare_work call
    make_caller_prompt
    # A call lasts about its prompt, the digits and 2 s: enough channels for
    # R calls a second, each pausing what is left of its turn.
    local length channels pause
    length=$(soxi -D "$work/prompts/caller.wav")
    channels=$(awk "BEGIN{c = int($rate * ($length + 3.5)) + 1; print (c < $calls) ? c : $calls}")
    # As many as the workers run (each of at most 125, all alike): every
    # channel has its own calls.
    local workers=$(((channels + 124) / 125))
    channels=$((workers * ((channels + workers - 1) / workers)))
    pause=$(awk "BEGIN{p = int(($channels / $rate - $length - 3) * 10); print (p > 0) ? p : 0}")
    local port
    port=$(free_port) || die "no free port"
    write_caller_config call "$port" "$tcp"
    write_call_script "$target" "$calls" "$rate" "$channels" "$pause"
    local transport=UDP
    [ "$tcp" = 1 ] && transport=TCP
    echo "sip-peer: calling $target: $calls calls, about $rate a second, $channels channels, from 127.0.0.1:$port ($transport)"

    local fifo="$work/console"
    rm -f "$fifo"
    mkfifo "$fifo"
    : >"$work/brox.out"
    (cd "$work" && exec setsid "$bin/brox" -s -f call.xml <"$fifo" > >(show_output) 2>&1) &
    brox_pid=$!
    exec 3>"$fifo"
    # A sender waits to be told to start.
    printf 'start\n' >&3
    stopping=0
    trap 'stopping=1' INT TERM
    # Every call gets its turn and 60 s more.
    local limit ended over
    limit=$(awk "BEGIN{print int($calls / $rate + $length + 60)}")
    local start=$SECONDS
    while :; do
        over=$( (grep -aoE "'peer: call [0-9]+ (ended|failed)" "$work/brox.out" || true) | awk '{print $3}' | sort -u | wc -l)
        [ "$over" -ge "$calls" ] && break
        [ "$stopping" = 1 ] && break
        kill -0 "$brox_pid" 2>/dev/null || break
        if [ $((SECONDS - start)) -gt "$limit" ]; then
            echo "sip-peer: the calls did not end within ${limit} s" >&2
            break
        fi
        sleep 0.2
    done
    local connected
    connected=$(count_calls "connected")
    ended=$(count_calls "ended")
    stop_brox
    wait "$brox_pid" 2>/dev/null || true
    exec 3>&-
    # Good: connected and ended by our hang-up; every other call failed.
    local good=$((ended < connected ? ended : connected))
    echo "calls $calls connected $connected failed $((calls - good))"
    [ "$good" -eq "$calls" ]
}

mode="${1:-}"
[ $# -gt 0 ] && shift
case "$mode" in
    answer) answer "$@" ;;
    call) call "$@" ;;
    -h | --help) usage ;;
    *) usage >&2; exit 2 ;;
esac
