#!/usr/bin/env bash
# A SIP peer made of the suite's own parts: the engine brox with the
# channel-layer application lom_class over the SIP platform callwire and the
# RTP platform mediawire, run in a scratch working folder under build/.
#
#   dev/sip-peer.sh answer [--port N] [--tcp] [--channels C] [--rtp-base B] [--steps]
#                          [--register sip:REGISTRAR[:PORT] --user U --password P] [--from sip:USER@HOST]
#       answers every call on 127.0.0.1:N (default 5062; UDP, and TCP on the
#       same port with --tcp) with C channels (default 16; one is kept in
#       reserve to answer 486, so C-1 calls at once): plays a prompt, records
#       the caller's audio (recordings/caller-<channel>-<call>-<NNN>.wav in the
#       working folder, NNN the layer's channel number, from 000), collects
#       the digits, and hangs up when the caller does. One line per call when
#       it ends: "channel 4 call 1: digits '4321#', recording
#       caller-4-1-003.wav 3.0 s" (the recording's real name and length);
#       nothing per digit, so a long run at a high rate writes about 75
#       bytes a call to the console (190 to brox.out). --steps also prints each step of a call as it happens
#       (its arrival, the prompt's end, each digit). Prints each call the
#       SIP platform refused (486 when no channel is free). Our RTP ports are
#       B + 2 x channel (B a free block when not given). Runs until
#       interrupted; SIGINT and SIGTERM stop the engine cleanly and print
#       "answered N refused M". With --register the engine registers as U
#       (the address of record sip:U@REGISTRAR, or the --from URI) with the
#       registrar, answers its digest challenge with U and P, and registers
#       again before the registration runs out.
#   dev/sip-peer.sh call TARGET [--calls N] [--rate R] [--digits D] [--tcp] [--user U --password P]
#                        [--from sip:USER@HOST]
#       places N calls (default 1) to TARGET (sip:user@host:port, or host:port
#       for sip:service@host:port), about R a second (default 1), over UDP, or
#       TCP with --tcp. Each call plays a prompt, sends the digits D (default
#       "123#"; 0-9, * and #) as telephone events and hangs up about 2 s
#       later (a call the far end
#       ends after it connected ended well too). Prints one summary line
#       "calls N connected C failed F" (also when interrupted: SIGINT and
#       SIGTERM stop the engine first) and ends with 0 when every call
#       connected and ended. Our SIP port is a free one; RTP ports are picked
#       by the system. A 401 or 407 (a proxy's challenge) is answered with
#       U and P; --from is the URI our calls come from.
#
# Builds the needed programs (optimised, in build/release) when they are not
# up to date. VESK_BIN=<folder> uses the programs of that folder instead
# (no build); VESK_WORK=<folder> names the working folder; VESK_LOG_LEVEL
# (Error, Warning, Info, ...) sets the log level of the layer and of the
# engine (load runs: at Warning a call writes no log line of its own);
# VESK_DTMF_PAYLOAD (101 when not set) the payload number our offers give
# telephone events and our answers when the offer names none. The
# engine's logs are written in blocks (Flush="False": a line reaches its
# file within about a second, and all of them when the engine ends).
set -uo pipefail
vesk_name=sip-peer
# shellcheck source=lib/engine.sh
source "$(dirname "$0")/lib/engine.sh"
root="$vesk_root"

usage() {
    cat <<'EOF'
Usage: dev/sip-peer.sh answer [--port N] [--tcp] [--channels C] [--rtp-base B] [--steps] [--no-record]
                              [--register sip:REGISTRAR[:PORT] --user U --password P] [--from sip:USER@HOST]
       dev/sip-peer.sh call TARGET [--calls N] [--rate R] [--digits D] [--tcp]
                              [--user U --password P] [--from sip:USER@HOST]

answer: answers calls to 127.0.0.1:N (5062) with C channels (16), plays a
        prompt, records the caller and collects digits; prints one line per
        call when it ends ("channel 4 call 1: digits '4321#', recording
        caller-4-1-003.wav 3.0 s"; --steps: also its arrival, the prompt's end
        and each digit), refused calls and, when stopped (Ctrl-C, SIGTERM),
        "answered N refused M". RTP ports from B (a free block when not
        given). --no-record: the caller is not recorded (the call's line
        says "recording off"): a load run against an answerer that records
        nothing does the same work. With --register it registers as U with
        the registrar and keeps the registration fresh.
call:   places N calls (1) to TARGET (sip:user@host:port or host:port), about
        R a second (1), each sending the digits D (123#); prints "calls N
        connected C failed F" at the end, also after Ctrl-C, and exits 0 when
        every call connected and ended.
both:   --user U --password P answer a registrar's or proxy's challenge (401,
        407); --from is the URI our calls (and our registration) come from.
EOF
}

die() {
    vesk_usage_error "$*"
}

# Sets $bin to a folder holding brox, lom_class, callwire and mediawire.
build() {
    vesk_build brox lom_class callwire mediawire
    bin="$vesk_bin"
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

# A text as an XML attribute value.
xml_attr() {
    local text="$1"
    text="${text//&/&amp;}"
    text="${text//</&lt;}"
    text="${text//>/&gt;}"
    text="${text//\"/&quot;}"
    printf '%s' "$text"
}

# Checks a sip: URI option (sip:user@host or, with "host", sip:host[:port]).
check_uri() {
    local option="$1" value="$2" form="$3"
    if [ "$form" = host ]; then
        [[ "$value" =~ ^sip:[^@\ \<\>\"]+$ ]] || die "$option needs sip:HOST[:PORT], not '$value'"
    else
        [[ "$value" =~ ^sip:[^@\ \<\>\"]+@[^@\ \<\>\"]+$ ]] || die "$option needs sip:USER@HOST, not '$value'"
    fi
}

# Who we are to a registrar and a proxy, as the layer's configuration says
# it: $from_attr for the Sip element (Sip/From, our calls' URI), $identity
# the Sip-Reg (registration) and Sip-Auth (digest credentials) elements.
# Arguments: --register target ("" none), user, password, --from URI ("" none).
identity_config() {
    local register="$1" user="$2" password="$3" from="$4"
    from_attr=""
    identity=""
    [ -n "$from" ] && from_attr=" From=\"$(xml_attr "$from")\""
    if [ -n "$user" ]; then
        identity+="  <Sip-Auth Username=\"$(xml_attr "$user")\" Password=\"$(xml_attr "$password")\"/>"$'\n'
    fi
    if [ -n "$register" ]; then
        # The address of record: the --from URI, else the user at the registrar's host.
        local host="${register#sip:}"
        host="${host%%:*}"
        local aor="${from:-sip:$user@$host}"
        identity+="  <Sip-Reg Target=\"$(xml_attr "$register")\" From=\"$(xml_attr "$aor")\" To=\"$(xml_attr "$aor")\"/>"$'\n'
    fi
}

# The --register, --user, --password and --from options of both modes; sets
# register, user, password and from, and shift_by (0 when $1 is none of them).
identity_option() {
    shift_by=0
    case "$1" in
        --register | --user | --password | --from) vesk_need "$1" $#; shift_by=2 ;;
        *) return ;;
    esac
    case "$1" in
        --register) register="$2" ;;
        --user) user="$2" ;;
        --password) password="$2" ;;
        --from) from="$2" ;;
    esac
}

# The layer's configuration (dev/lib/engine.sh): SIP on 127.0.0.1, A-law
# preferred, telephone events on payload 101, RTP streams on; who we are to
# a registrar and a proxy: $from_attr and $identity (identity_config).
write_layer_config() {
    vesk_layer_config "$work/class.xml" "$@" "$from_attr" "$identity"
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
    <LogLevel Value="${VESK_LOG_LEVEL:-Info}" Flush="False"/>
    <MaxErrorsAllowed Value="100000"/>
    <MaxErrorsAllowedPerChan Value="100000"/>
  </Properties>
EOF
}

# The answering call script: each channel waits for a call, answers, plays
# the prompt, records the caller asynchronously and collects digits until
# the caller hangs up; then one line for the call: its digits, the real
# name of its recording (caller-<channel>-<call>-<NNN>.wav, NNN the layer's
# channel number: the engine's channel number - 1) and how long it ran (in
# tenths of a second, shown in seconds). With steps=1 also a line for each
# step: the call's arrival, the prompt's end and each digit. With record=0
# the caller is not recorded and the call's line names the recording "off".
# A wait that ends without a call (a refused one) prints nothing.
write_answer_script() {
    local channels="$1" steps="$2" record="${3:-1}"
    local arrived="" played="" digit=""
    local recording='<RECORD Message="$rec" Mode="Asynchronous"/>'
    local ended='<OUTPUT Format="peer: channel * call *: recording **.wav * tenths, digits *" Values="$BROXChannelNumber:$calls:$rec:$layer:$BROXOutputValue:$digits"/>'
    if [ "$record" = 0 ]; then
        recording=""
        ended='<OUTPUT Format="peer: channel * call *: recording off * tenths, digits *" Values="$BROXChannelNumber:$calls:$BROXOutputValue:$digits"/>'
    fi
    if [ "$steps" = 1 ]; then
        arrived='<OUTPUT Format="peer: channel * call * from * to *" Values="$BROXChannelNumber:$calls:$BROXANI:$BROXDNIS"/>'
        played='<OUTPUT Format="peer: channel * prompt played" Values="$BROXChannelNumber"/>'
        digit='<OUTPUT Format="peer: channel * digit *" Values="$BROXChannelNumber:$BROXOutputValue"/>'
    fi
    {
        echo '<?xml version="1.0"?>'
        echo '<BROXScript>'
        script_properties sippeer answer "$channels"
        cat <<EOF
  <CallScripts>
    <Sender>
      <NOOP Label="BROXStartCall"/>
      <NOOP Label="BROXEndCall"/>
    </Sender>
    <Receiver>
      <NOOP Label="BROXStartCall"/>
      <VARIABLE VariableName="\$taken" Operation="Set" Value="no"/>
      <VARIABLE VariableName="\$calls" Operation="+" Value="0"/>
      <COMPARE CompareFieldName="\$calls" CompareWith="0" MatchLabel="First" NoMatchLabel="Wait"/>
      <VARIABLE Label="First" VariableName="\$layer" Operation="Expr" Value="\$BROXChannelNumber - 1"/>
      <VARIABLE VariableName="\$layer" Operation="Convert" Value="\$layer" Format="-%03d"/>
      <OUTPUT Format="peer: channel * waiting" Values="\$BROXChannelNumber"/>
      <WAITCALL Label="Wait"/>
      <VARIABLE VariableName="\$taken" Operation="Set" Value="yes"/>
      <VARIABLE VariableName="\$calls" Operation="+" Value="1"/>
      <VARIABLE VariableName="\$digits" Operation="Set" Value="'"/>
      <VARIABLE VariableName="\$rec" Operation="Set" Value="caller-"/>
      <VARIABLE VariableName="\$rec" Operation="Concat" Value="\$BROXChannelNumber"/>
      <VARIABLE VariableName="\$rec" Operation="Concat" Value="-"/>
      <VARIABLE VariableName="\$rec" Operation="Concat" Value="\$calls"/>
      $arrived
      <TIMER TimerType="Start" TimerName="recording"/>
      $recording
      <PLAY-MESSAGE Message="hello.wav" Timeout="300"/>
      $played
      <HEAR Label="Digit" NumberOfChars="1"/>
      <VARIABLE VariableName="\$digits" Operation="Concat" Value="\$BROXOutputValue"/>
      $digit
      <GOTO DestLabel="Digit"/>
      <COMPARE Label="BROXHangup" CompareFieldName="\$taken" CompareWith="yes" NoMatchLabel="BROXEndCall"/>
      <TIMER TimerType="Stop" TimerName="recording"/>
      <VARIABLE VariableName="\$digits" Operation="Concat" Value="'"/>
      $ended
      <GOTO DestLabel="BROXEndCall"/>
      <OUTPUT Label="BROXError" Format="peer: channel * call *: error" Values="\$BROXChannelNumber:\$calls"/>
      <HANGUP Timeout="50"/>
      <NOOP Label="BROXEndCall"/>
    </Receiver>
  </CallScripts>
</BROXScript>
EOF
    } >"$work/scripts/answer.xml"
}

# Runs brox in $work on a script until it ends by itself or we are told to
# stop (SIGINT, SIGTERM), then stops it (dev/lib/engine.sh). Prints the
# summary "answered N refused M". Ends with 0 for a clean stop.
run_brox() {
    local mode="$1" script="$2"
    vesk_trap_stop
    vesk_engine_start "$work" show_output "$script" "$mode"
    echo "sip-peer: brox $mode -f $script (pid $vesk_engine_pid) in $work"
    local ended=0
    while [ "$vesk_stopping" = 0 ]; do
        vesk_engine_alive || { ended=1; break; }
        [ -e "$work/no-listener" ] && break
        vesk_nap 1
    done
    vesk_engine_stop
    local answered refused
    answered=$(grep -ac "'peer: channel [0-9]* call [0-9]*: " "$work/brox.out")
    refused=$(grep -ac "Call from .* refused: " "$work/brox.out")
    echo "answered $answered refused $refused"
    if [ "$ended" = 1 ]; then
        echo "sip-peer: brox ended by itself with $vesk_engine_code" >&2
        return 1
    fi
    echo "sip-peer: stopped (logs in $work/logs, recordings in $work/recordings)"
    [ -e "$work/no-listener" ] && return 1
    # The engine's exit after "exit" is 155.
    [ "$vesk_engine_code" = 155 ]
}

# The engine's output goes whole to $work/brox.out; shown are the script's
# "peer: ..." lines (but the first "waiting" of each channel), the calls the
# SIP platform refused, and "sip-peer: ready" once every channel waits for
# its first call.
show_output() {
    # awk, not a bash loop: a call gives three lines, thousands a second.
    # mawk waits for a full buffer unless told to take lines as they come.
    local now=()
    awk -W version 2>/dev/null | grep -q mawk && now=(-W interactive)
    awk "${now[@]}" -v q="'" -v total="$total_channels" -v flag="$work/no-listener" '
        function after(text, mark) { return substr(text, index(text, mark) + length(mark)) }
        index($0, q "peer: channel ") && index(after($0, q "peer: channel "), " waiting" q) {
            if (++waiting == total) { print "sip-peer: ready"; fflush() }
            next
        }
        index($0, q "peer: ") {
            text = after($0, q "peer: ")
            end = match(text, q "[^" q "]*$")
            if (end) text = substr(text, 1, end - 1)
            # A call'"'"'s line: its digits first, the recording'"'"'s length in seconds.
            if (match(text, /: recording [^ ]+ -?[0-9]+ tenths, digits /)) {
                head = substr(text, 1, RSTART - 1)
                n = split(substr(text, RSTART + 12, RLENGTH - 12), words, " ")
                text = head ": digits " substr(text, RSTART + RLENGTH) ", recording " words[1] " " \
                    sprintf("%.1f s", (words[2] < 0 ? 0 : words[2] / 10))
            }
            print text
            fflush()
            next
        }
        index($0, "Call from ") && index(after($0, "Call from "), " refused: ") {
            print "sip-peer: call from " after($0, "Call from ")
            fflush()
            next
        }
        index($0, "Unable to open SIP listener on port") {
            # Another program has the port: nothing could reach us.
            if (!said++) {
                n = split($0, words, " ")
                print "sip-peer: unable to open the SIP listener on port " words[n] " (is it taken?)" > "/dev/stderr"
                printf "" > flag
                close(flag)
            }
        }'
}

answer() {
    local port=5062 tcp=0 channels=16 base="" steps=0 record=1 register="" user="" password="" from="" shift_by
    while [ $# -gt 0 ]; do
        identity_option "$@"
        if [ "$shift_by" != 0 ]; then
            shift "$shift_by"
            continue
        fi
        case "$1" in
            --port) vesk_need "$1" $#; vesk_port "$1" "$2"; port="$2"; shift 2 ;;
            --tcp) tcp=1; shift ;;
            --channels) vesk_need "$1" $#; vesk_uint "$1" "$2" 2 100000; channels="$2"; shift 2 ;;
            --rtp-base) vesk_need "$1" $#; vesk_uint "$1" "$2" 1024 65535; base="$2"; shift 2 ;;
            --steps) steps=1; shift ;;
            --no-record) record=0; shift ;;
            *) die "unknown option '$1' (see --help)" ;;
        esac
    done
    # Our RTP ports: a free block unless one is given (two engines on one
    # host must not share them).
    [ -n "$base" ] || base=$(vesk_free_port rtp $((2 * channels + 4)))
    [ $((base + 2 * channels + 2)) -le 65535 ] || die "--rtp-base $base leaves no room for $channels channels"
    [ -n "$register" ] && check_uri --register "$register" host
    [ -n "$from" ] && check_uri --from "$from" user
    [ -z "$register" ] || [ -n "$user" ] || [ -n "$from" ] || die "--register needs --user (or --from)"
    [ -z "$user" ] || [ -n "$password" ] || die "--user needs --password"
    identity_config "$register" "$user" "$password" "$from"
    build
    prepare_work answer
    make_prompt
    write_layer_config answer "$port" "$tcp" "$base"
    write_answer_script "$channels" "$steps" "$record"
    local transports=UDP
    [ "$tcp" = 1 ] && transports="UDP and TCP"
    echo "sip-peer: answering on 127.0.0.1:$port ($transports), $channels channels, RTP ports from $base"
    [ -n "$register" ] && echo "sip-peer: registering as ${from:-$user} with $register"
    run_brox -r answer.xml
}

# A free port of 127.0.0.1 for both UDP and TCP, below the ports the system
# hands out for port 0.
free_port() {
    vesk_free_port sip
}

# The calling layer: the instance listens on our port only to hear the
# answers (on TCP only with --tcp, so every call runs over TCP); RTP ports
# picked by the system (port base 0); $from_attr and $identity
# (identity_config). Every call plays its prompt: one output streamer per
# processor we may run on (at most 8), as one alone falls behind the
# prompts' time with thousands of calls.
write_caller_config() {
    local config="$1" port="$2" tcp="$3" streamers
    [ "$tcp" = 1 ] && tcp=only
    streamers=$(nproc)
    [ "$streamers" -gt 8 ] && streamers=8
    vesk_layer_config "$work/class.xml" "$config" "$port" "$tcp" 0 "$from_attr" "$identity" " Streamers=\"$streamers\""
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
# one a turn (slot tenths of a second, C / R s) after the one before: what
# a call took is measured and only the rest of its turn waited, so that C
# channels keep about R calls a second going however long calls take, as
# long as each fits in its turn. A call: MAKECALL, the prompt, the digits, 2 s,
# HANGUP.
write_call_script() {
    local target="$1" calls="$2" rate="$3" channels="$4" slot="$5" digits="$6"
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
      <TIMER Label="Later" TimerType="Stop" TimerName="turn"/>
      <VARIABLE VariableName="\$wait" Operation="Expr" Value="$slot - \$BROXOutputValue"/>
      <COMPARE CompareFieldName="\$wait" CompareWith="0" GreaterLabel="Place" MatchLabel="Place" LessLabel="Late"/>
      <VARIABLE Label="Late" VariableName="\$wait" Operation="Set" Value="0"/>
      <DELAY Label="Place" Duration="\$wait"/>
      <TIMER TimerType="Start" TimerName="turn"/>
      <VARIABLE VariableName="\$k" Operation="+" Value="1"/>
      <VARIABLE VariableName="\$state" Operation="Set" Value="placed"/>
      <VARIABLE VariableName="\$BROXDisconnectCode" Operation="Set" Value="none"/>
      <OUTPUT Format="peer: call * placed on channel *" Values="\$index:\$BROXChannelNumber"/>
      <MAKECALL Ani="0" Dnis="$target"/>
      <VARIABLE VariableName="\$state" Operation="Set" Value="connected"/>
      <OUTPUT Format="peer: call * connected" Values="\$index"/>
      <PLAY-MESSAGE Message="caller.wav" Timeout="300"/>
      <PLAY-DTMF DTMFString="$digits"/>
      <DELAY Duration="20"/>
      <HANGUP Timeout="100"/>
      <OUTPUT Format="peer: call * ended" Values="\$index"/>
      <GOTO DestLabel="BROXEndCall"/>
      <STOP Label="Done"/>
      <COMPARE Label="BROXHangup" CompareFieldName="\$state" CompareWith="connected" MatchLabel="FarEnd" NoMatchLabel="Failed"/>
      <OUTPUT Label="FarEnd" Format="peer: call * ended by the far end" Values="\$index"/>
      <GOTO DestLabel="BROXEndCall"/>
      <COMPARE Label="Failed" CompareFieldName="\$BROXDisconnectCode" CompareWith="none" MatchLabel="NoCause" NoMatchLabel="Cause"/>
      <OUTPUT Label="Cause" Format="peer: call * failed: *" Values="\$index:\$BROXDisconnectCode"/>
      <GOTO DestLabel="BROXEndCall"/>
      <OUTPUT Label="NoCause" Format="peer: call * failed" Values="\$index"/>
      <GOTO DestLabel="BROXEndCall"/>
      <COMPARE Label="BROXError" CompareFieldName="\$BROXDisconnectCode" CompareWith="none" MatchLabel="Error" NoMatchLabel="ErrorCause"/>
      <OUTPUT Label="ErrorCause" Format="peer: call * failed: *" Values="\$index:\$BROXDisconnectCode"/>
      <GOTO DestLabel="Over"/>
      <OUTPUT Label="Error" Format="peer: call * failed: error" Values="\$index"/>
      <VARIABLE Label="Over" VariableName="\$state" Operation="Set" Value="over"/>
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
    local target="" calls=1 rate=1 digits="123#" tcp=0 register="" user="" password="" from="" shift_by
    while [ $# -gt 0 ]; do
        identity_option "$@"
        if [ "$shift_by" != 0 ]; then
            shift "$shift_by"
            continue
        fi
        case "$1" in
            --calls) vesk_need "$1" $#; vesk_uint "$1" "$2" 1 10000000; calls="$2"; shift 2 ;;
            --rate) vesk_need "$1" $#; vesk_positive "$1" "$2"; rate="$2"; shift 2 ;;
            --digits)
                vesk_need "$1" $#
                [[ "$2" =~ ^[0-9*#]{1,32}$ ]] || die "--digits needs 1 to 32 of 0-9, * and #, not '$2'"
                digits="$2"
                shift 2 ;;
            --tcp) tcp=1; shift ;;
            -*) die "unknown option '$1' (see --help)" ;;
            *) [ -z "$target" ] || die "one TARGET only, not '$1' too"; target="$1"; shift ;;
        esac
    done
    [ -n "$target" ] || die "call needs a TARGET (see --help)"
    [[ "$target" == *@* ]] || target="service@${target#sip:}"
    [[ "$target" == sip:* ]] || target="sip:$target"
    [ -z "$register" ] || die "--register is an option of answer"
    [ -n "$from" ] && check_uri --from "$from" user
    [ -z "$user" ] || [ -n "$password" ] || die "--user needs --password"
    identity_config "" "$user" "$password" "$from"
    build
    prepare_work call
    make_caller_prompt
    # A call lasts about its prompt, the digits and 2 s: enough channels for
    # R calls a second, each waiting what is left of its turn.
    local length channels slot
    length=$(soxi -D "$work/prompts/caller.wav")
    channels=$(awk "BEGIN{c = int($rate * ($length + 3.5)) + 1; print (c < $calls) ? c : $calls}")
    # A call holds two descriptors (its RTP and RTCP sockets): no more
    # channels than the engine's open-file limit lets call at once (with
    # room for its logs, SIP and threads), else calls fail for want of a
    # socket. Fewer channels then reach fewer calls a second: said here.
    local files most capped=0
    files=$(ulimit -Hn)
    [ "$files" = unlimited ] && files=1048576
    most=$(((files - 1000) / 2))
    if [ "$channels" -gt "$most" ]; then
        channels=$most capped=1
        echo "sip-peer: the open-file limit ($files) allows $most calls at once: about" \
            "$(awk "BEGIN{printf \"%d\", $most / ($length + 2.5)}") a second at most"
    fi
    # As many as the workers run (each of at most 125, all alike): every
    # channel has its own calls.
    local workers=$(((channels + 124) / 125))
    channels=$((workers * ((channels + (capped ? 0 : workers - 1)) / workers)))
    slot=$(awk "BEGIN{print int($channels * 10 / $rate + 0.5)}")
    local port
    port=$(free_port) || die "no free port"
    write_caller_config call "$port" "$tcp"
    write_call_script "$target" "$calls" "$rate" "$channels" "$slot" "$digits"
    local transport=UDP
    [ "$tcp" = 1 ] && transport=TCP
    echo "sip-peer: calling $target: $calls calls, about $rate a second, $channels channels, from 127.0.0.1:$port ($transport)"

    vesk_trap_stop
    vesk_engine_start "$work" show_output call.xml -s
    echo "sip-peer: brox -s -f call.xml (pid $vesk_engine_pid) in $work"
    # A sender waits to be told to start.
    vesk_engine_send start
    # Every call gets its turn and 60 s more.
    local limit over
    limit=$(awk "BEGIN{print int($calls / $rate + $length + 60)}")
    local start=$SECONDS nap=0.2
    [ "$calls" -gt 1000 ] && nap=1
    while [ "$vesk_stopping" = 0 ]; do
        over=$( (grep -aoE "'peer: call [0-9]+ (ended|failed)" "$work/brox.out" || true) | awk '{print $3}' | sort -u | wc -l)
        [ "$over" -ge "$calls" ] && break
        vesk_engine_alive || break
        # Without our listener no answer can reach us: no call can connect.
        [ -e "$work/no-listener" ] && break
        if [ $((SECONDS - start)) -gt "$limit" ]; then
            echo "sip-peer: the calls did not end within ${limit} s" >&2
            break
        fi
        # Each look reads the whole output: with many calls, less often
        # (it runs on the engine's cores).
        vesk_nap "$nap"
    done
    [ "$vesk_stopping" = 1 ] && echo "sip-peer: interrupted, stopping brox"
    local connected
    connected=$(count_calls "connected")
    local ended
    ended=$(count_calls "ended")
    vesk_engine_stop
    # Good: connected and ended, by our hang-up or the far end's; every
    # other call failed.
    local good=$((ended < connected ? ended : connected))
    echo "calls $calls connected $connected failed $((calls - good))"
    [ "$good" -eq "$calls" ]
}

for word in "$@"; do
    case "$word" in -h | --help) usage; exit 0 ;; esac
done
mode="${1:-}"
[ $# -gt 0 ] && shift
case "$mode" in
    answer) answer "$@" ;;
    call) call "$@" ;;
    "") die "answer or call? (see --help)" ;;
    *) die "unknown mode '$mode': answer or call (see --help)" ;;
esac
