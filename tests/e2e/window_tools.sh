#!/usr/bin/env bash
# The window tools in real windows on a virtual X server, driven from the
# keyboard with xdotool (no window manager): pelk shows datagrams of three
# senders, colours their rows, sends an engine message, saves its lines,
# refuses a second copy on its port and exits 155 on Escape; the engine's
# monitor lines reach it; eater counts a 1 MB TCP stream and reports its
# start to pelk on the fixed monitor port.
# Usage (under xvfb-run): window_tools.sh pelk eater brox sim-demo.xml
set -u
pelk=$(realpath "$1")
eater=$(realpath "$2")
brox=$([ -n "${3:-}" ] && realpath "$3")
demo=$([ -n "${4:-}" ] && realpath "$4")
work=$(mktemp -d)
here=$(dirname "$(realpath "$0")")
# shellcheck source=lib/wait.sh
source "$here/lib/wait.sh"
export LSAN_OPTIONS="suppressions=$here/../../tools/lsan.supp ${LSAN_OPTIONS:-}"
export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=xcb
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
cd "$work" || exit 2
failures=0
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    if [ "$failures" -eq 0 ]; then rm -rf "$work"; else echo "kept: $work"; fi
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

# until SECONDS COMMAND...: the command until it succeeds (what a window
# shows is only seen by looking).
until_true() { poll_until "$@"; }
free_port() {  # a port free at the moment, below the ports the system hands out for port 0
    python3 "$here/../../dev/free_port.py" sip
}
window_shown() {  # window_shown NAME EXCEPT: such a window in $found
    found=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | grep -vx "$2" | head -1)
    [ -n "$found" ]
}
window() {  # window NAME [EXCEPT]: waits for a window of that name (a pattern), other than EXCEPT
    local found=""
    poll_until 30 window_shown "$1" "${2:-none}" && echo "$found"
}
focus() {  # focus WINDOW: gives it the keyboard and waits until it has it
    xdotool windowfocus "$1" 2>/dev/null
    until_true 5 test "$(xdotool getwindowfocus 2>/dev/null)" = "$1" || true
}
keys() {  # keys WINDOW KEY...
    focus "$1"
    shift
    xdotool key --delay 30 "$@"
}
typed() {  # typed WINDOW TEXT
    focus "$1"
    xdotool type --delay 20 "$2"
}
gone() {  # gone WINDOW NAME: the window is no longer shown
    ! xdotool search --onlyvisible --name "^$2\$" 2>/dev/null | grep -qx "$1"
}
answer() {  # answer WINDOW NAME KEY: presses the key until the window goes
    for _ in 1 2 3; do
        keys "$1" "$3"
        until_true 5 gone "$1" "$2" && return 0
    done
    return 1
}
save_as() {  # save_as FRAME PATH: Ctrl+S, the name typed into the file dialog
    local saver
    for _ in 1 2 3; do
        keys "$1" ctrl+s
        saver=$(window "Save As")
        [ -n "$saver" ] || continue
        typed "$saver" "$2"
        keys "$saver" Return
        until_true 10 test -s "$2" && return 0
        xdotool windowclose "$saver" 2>/dev/null
    done
    return 1
}
send_from() {  # send_from ADDRESS PORT TEXT
    python3 - "$@" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
s.sendto(sys.argv[3].encode(), ("127.0.0.1", int(sys.argv[2])))
PY
}
# Lines of a saved file, one per line ("\r\n" taken off).
read_archive() {
    python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
at = 0
while at < len(data):
    n = data[at]; at += 1
    if n == 255:
        n = struct.unpack_from("<H", data, at)[0]; at += 2
        if n == 65535:
            n = struct.unpack_from("<I", data, at)[0]; at += 4
    line = data[at:at + n]; at += n
    assert line.endswith(b"\r\n"), line
    print(line[:-2].decode("latin-1"))
PY
}
start_pelk() {  # start_pelk PORT: pelk with its port dialog answered by Return
    "$pelk" "$1" > "pelk_$1.out" 2>&1 &
    pids+=($!)
    local dialog
    dialog=$(window "Port Number")
    [ -n "$dialog" ] || { fail "no Port Number dialog"; return 1; }
    answer "$dialog" "Port Number" Return || fail "Port Number dialog does not take Return"
}
exit_code() {  # exit_code PID: waits for the process (bounded) and sets code
    local pid=$1
    wait_exit "$pid" 30 || { kill "$pid"; code=timeout; return; }
    wait "$pid"; code=$?
}

# --- pelk on a free port -------------------------------------------------
port=$(free_port)
start_pelk "$port" || exit 1
frame=$(window "(Untitled - pelk|BROX Monitor - .*)")
if [ -z "$frame" ]; then
    fail "no pelk window; windows shown:"
    for w in $(xdotool search --onlyvisible --name '.*'); do echo "    | $w '$(xdotool getwindowname "$w")'"; done
    exit 1
fi
ok "pelk window"
for a in 127.0.0.1 127.0.0.2 127.0.0.3; do send_from "$a" "$port" "hello from $a"; done
title_is() { [ "$(xdotool getwindowname "$frame")" = "BROX Monitor - 3 client(s), 3 port(s)" ]; }
until_true 20 title_is && ok "title counts 3 clients, 3 ports" ||
    fail "title: '$(xdotool getwindowname "$frame")'"

# The row of 127.0.0.2 (the third row) in its address colour on screen.
import -window root shot_pelk.png
eval "$(xdotool getwindowgeometry --shell "$frame")"
convert shot_pelk.png -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage window.png
pixel=$(python3 - window.png <<'PY'
import subprocess, sys
def h(s):
    x = 0
    for ch in s.encode("latin-1"):
        c = ch - 256 if ch > 127 else ch
        x = (c * 737991492 + x * 626628586) & 0xffffffff
    return (x + 848852625) & 0xffffffff
v = h("127.0.0.2")
want = "#%02X%02X%02X" % ((v & 0xff) % 79 + 176, ((v >> 8) & 0xff) % 79 + 176, ((v >> 16) & 0xff) % 79 + 176)
# The first row-number cell (170,255,119) marks the view's top left corner.
out = subprocess.run(["convert", sys.argv[1], "txt:-"], capture_output=True, text=True).stdout
for line in out.splitlines()[1:]:
    if "#AAFF77" in line:
        x, y = map(int, line.split(":")[0].split(","))
        # Third row, right end of the line cell (past the text).
        print(x + 60 + 390, y + 2 * 18 + 9, want)
        break
PY
)
read -r px py want <<< "$pixel"
got=$(convert window.png -crop "1x1+${px:-0}+${py:-0}" txt:- 2>/dev/null | grep -o '#[0-9A-F]\{6\}' | head -1)
[ -n "$want" ] && [ "$got" = "$want" ] && ok "row colour $got" || fail "row pixel $got, expected $want"

# Ctrl+M: To 2, message "a,b", to a socat receiver.
for _ in 1 2 3; do   # a free port may be taken before socat binds it
    rport=$(free_port)
    socat -u "UDP-RECV:$rport,bind=127.0.0.1" OPEN:received.bin,creat,append 2>/dev/null &
    receiver=$!
    until_true 10 bash -c "ss -uln | grep -q '127.0.0.1:$rport ' || ! kill -0 $receiver 2>/dev/null"
    kill -0 "$receiver" 2>/dev/null && break
done
pids+=($receiver)
keys "$frame" ctrl+m
dialog=$(window "Sending Message")
keys "$dialog" Tab ctrl+a
typed "$dialog" 2
keys "$dialog" Tab Tab ctrl+a
typed "$dialog" "$rport"
keys "$dialog" Tab
typed "$dialog" "a,b"
keys "$dialog" Tab Return
expected=$(printf '0\x01pelk\x011\x012\x01a\x01b' | od -An -tx1 | tr -d ' \n')
got_message() { [ "$(od -An -tx1 received.bin 2>/dev/null | tr -d ' \n')" = "$expected" ]; }
until_true 20 got_message && ok "engine message bytes" ||
    fail "message bytes: $(od -An -c received.bin 2>/dev/null)"

# Ctrl+S and a typed name.
save_as "$frame" "$work/monitor.pelk" || fail "not saved"
read_archive monitor.pelk > saved.txt
if grep -q "^Startup, port $port|" saved.txt && [ "$(grep -c '^hello from 127.0.0.[123]|127.0.0.[123]:' saved.txt)" = 3 ]; then
    ok "saved file reads back"
else
    fail "saved lines:"; sed 's/^/    | /' saved.txt
fi

# A second copy on the same port: "Error", Return, exit 0.
"$pelk" "$port" > second.out 2>&1 &
second=$!
dialog=$(window "Port Number")
answer "$dialog" "Port Number" Return
box=$(window "Error")
[ -n "$box" ] && ok "second copy shows Error" || fail "no Error box"
answer "$box" "Error" Return
exit_code "$second"
[ "$code" = 0 ] && ok "second copy exits 0" || fail "second copy exit $code"

# Escape in the port dialog: exit 155.
"$pelk" > third.out 2>&1 &
third=$!
dialog=$(window "Port Number")
answer "$dialog" "Port Number" Escape
exit_code "$third"
[ "$code" = 155 ] && ok "Escape exits 155" || fail "Escape exit $code"

# The engine's monitor lines reach pelk.
if [ -x "$brox" ] && [ -f "$demo" ]; then
    mkdir -p engine/scripts
    sed "s|<Properties>|<Properties><RemoteMonitor Host=\"127.0.0.1\" Port=\"$port\"/>|" "$demo" > engine/scripts/sim-demo.xml
    # Pacing, not waiting: the engine runs the demo 2 s, then "exit" is typed
    # each second (refused while the run still stops) until it ends.
    (cd engine && { printf 'start\n'; sleep 2; printf 'stop\n'; for _ in $(seq 1 30); do printf 'exit\n'; sleep 1; done; } |
        timeout 90 "$brox" -f sim-demo.xml > out.txt 2>&1)
    # Saved again under the name it has now, until the last lines are in.
    engine_lines() { keys "$frame" ctrl+s; read_archive monitor.pelk > engine.txt
                    grep -q '^ 0001-simdemo-0001 ' engine.txt && grep -q "^0 BROX CMD 'start'-simdemo|127.0.0.1:" engine.txt; }
    until_true 20 engine_lines && ok "engine lines in the saved file" ||
        { fail "no engine lines"; read_archive monitor.pelk | tail -5; }
fi
kill "${pids[0]}" 2>/dev/null
exit_code "${pids[0]}"   # its window is gone before the next pelk's is looked for

# --- eater, with pelk on the fixed monitor port ----------------------------
start_pelk 26557
frame=$(window "(Untitled - pelk|BROX Monitor - .*)")
"$eater" > eater.out 2>&1 &
pids+=($!)
dlg=$(window "BROX Consumer/Supplier")
[ -n "$dlg" ] && ok "eater window" || fail "no eater window"
listening() { ss -tln | grep -q ':26560 '; }
for _ in 1 2 3; do   # Return: Start is the default button
    listening && break
    keys "$dlg" Return
    until_true 5 listening
done
listening || fail "eater does not listen on 26560"
head -c 1048576 /dev/zero | socat -u - TCP:127.0.0.1:26560
bytes_shown() {
    xdotool windowraise "$dlg"
    import -window root shot_eater.png
    eval "$(xdotool getwindowgeometry --shell "$dlg")"
    convert shot_eater.png -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage -scale 300% eater.png
    command -v tesseract >/dev/null || return 0
    tesseract eater.png - 2>/dev/null | grep -q '1048576'
}
# Without a window manager a window now and then misses its repaint after
# others came and went: once, the window is shown afresh.
if until_true 10 bytes_shown || { xdotool windowunmap --sync "$dlg"; xdotool windowmap --sync "$dlg"; until_true 10 bytes_shown; }; then
    command -v tesseract >/dev/null && ok "screenshot shows Bytes 1048576" || ok "eater screenshot kept (no OCR here)"
else
    fail "Bytes 1048576 not on screen"; tesseract eater.png - 2>/dev/null | sed 's/^/    | /'
fi
# A second eater on the same port: "Error", Return, exit 0.
"$eater" > eater2.out 2>&1 &
second=$!
dlg2=$(window "BROX Consumer/Supplier" "$dlg")
box=""
for _ in 1 2 3; do
    [ -n "$dlg2" ] || break
    keys "$dlg2" Return
    box=$(timeout 5 xdotool search --sync --onlyvisible --name '^Error$' 2>/dev/null | head -1)
    [ -n "$box" ] && break
done
[ -n "$box" ] && ok "second eater shows Error" || fail "no Error box from the second eater"
answer "$box" "Error" Return
exit_code "$second"
[ "$code" = 0 ] && ok "second eater exits 0" || fail "second eater exit $code"
save_as "$frame" "$work/eater.pelk" || fail "not saved"
read_archive eater.pelk > eater_lines.txt
grep -q '^0 STRM - Startup |127.0.0.1:' eater_lines.txt && ok "eater start-up line" || fail "no eater start-up line"
grep -q '^0 STRM-Starting UDP Consumer, lstn 26560, out 26561|127.0.0.1:' eater_lines.txt &&
    ok "eater starting line" || { fail "no eater starting line"; sed 's/^/    | /' eater_lines.txt; }
mkdir -p "${SCREENSHOTS:-$work}" && cp shot_pelk.png shot_eater.png "${SCREENSHOTS:-$work}/" 2>/dev/null

[ "$failures" -eq 0 ] && echo "window tools: all checks passed"
exit $failures
