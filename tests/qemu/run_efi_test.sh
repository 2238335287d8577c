#!/bin/bash
# Runs one UEFI application under QEMU + OVMF and checks its console output.
set -euo pipefail

usage() {
    cat >&2 <<'EOF'
usage: run_efi_test.sh --emu EMU_DIR --efi FILE.efi [--timeout SECS]
                       [--expect TEXT]... [--expect-status HEX | --no-return | --end KIND]
                       [--boot] [--netns NS] [--key-at TEXT KEYS]... [--stop-at TEXT]
                       [--monitor-at TEXT COMMAND]...
                       [--vars FILE] [--time-to TEXT]
                       [-- QEMU_ARGS...]

Boots OVMF (fresh variable store) with a FAT ESP holding FILE.efi as app.efi
and a startup.nsh that runs it from the UEFI shell, prints the shell's
%lasterror% as "app status: 0x<HEX>" and powers off. The console (serial)
is printed with escape codes and CRs removed. One space is typed to skip the
shell's count-down; the app itself gets no input.

  --emu DIR          tree made by tools/setup-emulator.sh
  --timeout SECS     limit for the whole run (default 60; a pass takes
                     about 10 s, nearly all of it OVMF's start-up)
  --expect TEXT      TEXT must appear in the console output (repeatable,
                     any order, plain substring)
  --expect-status H  the status the app returned. The shell prints it in hex
                     without leading zeros and without the error bit:
                     EFI_SUCCESS -> "0x0", EFI_NOT_FOUND (0x800000000000000E)
                     -> "0xE". H may be given with or without 0x, in any case,
                     with or without the error bit (E, 0xe, 800000000000000E
                     all match "0xE"; so a warning and an error with the same
                     low bits look alike). Without this option any status passes,
                     but the "app status:" line must be there (the app
                     returned to the shell).
  --no-return        the app must end the emulator itself (a reset or a
                     power-off): no "app status:" line may appear
  --end KIND         as --no-return, and the machine must end by KIND:
                     "reset" (a guest reset) or "poweroff" (a guest
                     power-off). The emulator runs with -no-reboot and
                     reports through its QMP socket: exactly one SHUTDOWN
                     event, whose reason is guest-reset or guest-shutdown.
                     A triple fault, a firmware exception, a panic or the
                     other kind fails the run
  --boot            put FILE.efi on the ESP as EFI/BOOT/BOOTX64.EFI, which
                     the firmware starts by itself before any other boot
                     option (no shell, no startup.nsh, no "app status:"
                     line; give --stop-at)
  --netns NS         run the emulator inside network namespace NS (for a
                     -netdev tap on a TAP of that namespace)
  --key-at TEXT KEYS type KEYS (printf escapes allowed, e.g. '\r') once TEXT
                     has appeared on the console; repeatable, each waits for
                     the one before it
  --monitor-at TEXT COMMAND
                     send COMMAND to the emulator's monitor (say,
                     "set_link n0 off") once TEXT has appeared; repeatable,
                     each waits for the one before it
  --stop-at TEXT     end the run once TEXT has appeared (after a second for
                     what follows it); the run fails if it never does.
                     Without --expect-status such a run needs no
                     "app status:" line
  --vars FILE        use FILE itself as the variable store (written to, kept
                     afterwards) in place of a fresh copy: boot options made
                     by one run, or a boot order changed since, hold for the
                     next. They name the NIC's PCI address and MAC: pin both
  --time-to TEXT     print "time to TEXT: S s" when the run ends: the
                     seconds from the emulator's start until TEXT first
                     appeared on the console (to about 20 ms)
  -- QEMU_ARGS       extra emulator arguments (say, a NIC; each NIC needs
                     romfile=)

Exit status: 0 pass, 1 check failed or timed out, 2 bad usage.
EOF
    exit 2
}

fail() { echo "FAIL: $*" >&2; exit 1; }

EMU='' EFI='' TIMEOUT=60 STATUS='' NO_RETURN=0 END='' BOOT=0 NETNS='' STOP_AT='' VARS='' TIME_TO=''
EXPECT=() EXTRA=() KEY_TEXT=() KEY_KEYS=() MON_TEXT=() MON_CMDS=()
while [ $# -gt 0 ]; do
    case $1 in
        --emu) EMU=${2:?}; shift 2 ;;
        --efi) EFI=${2:?}; shift 2 ;;
        --timeout) TIMEOUT=${2:?}; shift 2 ;;
        --expect) EXPECT+=("${2?}"); shift 2 ;;
        --expect-status) STATUS=${2:?}; shift 2 ;;
        --no-return) NO_RETURN=1; shift ;;
        --end) END=${2:?}; NO_RETURN=1; shift 2 ;;
        --boot) BOOT=1; shift ;;
        --netns) NETNS=${2:?}; shift 2 ;;
        --key-at) KEY_TEXT+=("${2:?}"); KEY_KEYS+=("${3:?}"); shift 3 ;;
        --monitor-at) MON_TEXT+=("${2:?}"); MON_CMDS+=("${3:?}"); shift 3 ;;
        --stop-at) STOP_AT=${2:?}; shift 2 ;;
        --vars) VARS=${2:?}; shift 2 ;;
        --time-to) TIME_TO=${2:?}; shift 2 ;;
        --) shift; EXTRA=("$@"); break ;;
        *) usage ;;
    esac
done
if [ -z "$EMU" ] || [ -z "$EFI" ]; then usage; fi
if [ "$BOOT" -eq 1 ] && [ -z "$STOP_AT" ]; then usage; fi
[[ $TIMEOUT =~ ^[0-9]+$ ]] || usage
case $END in '' | reset | poweroff) ;; *) usage ;; esac
if [ -n "$STATUS" ]; then
    STATUS=${STATUS#0[xX]}
    [[ $STATUS =~ ^[0-9A-Fa-f]{1,16}$ ]] || usage
fi

# A NIC without romfile= would bring QEMU's own boot ROM into the test.
for ((i = 0; i < ${#EXTRA[@]}; i++)); do
    if [ "${EXTRA[i]}" = -device ] && [ $((i + 1)) -lt ${#EXTRA[@]} ]; then
        dev=${EXTRA[i + 1]}
        case ${dev%%,*} in
            e1000* | rtl8139 | virtio-net* | pcnet | ne2k_pci | tulip | vmxnet3 | i825* | i8280*)
                [[ ,$dev, == *,romfile=,* ]] || { echo "NIC without romfile=: $dev" >&2; exit 2; } ;;
        esac
    fi
done

# Absolute paths throughout: QEMU and the shell never see our working directory.
HERE=$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")
WRAPPER=$HERE/../../tools/qemu-ovmf.sh
EMU=$(realpath -- "$EMU")
EFI=$(realpath -- "$EFI")
VARS_TEMPLATE=$EMU/root/usr/share/OVMF/OVMF_VARS_4M.fd
[ -f "$EFI" ] || fail "no such file: $EFI"
[ -f "$VARS_TEMPLATE" ] || fail "no emulator in $EMU (run tools/setup-emulator.sh $EMU)"

TMP=$(mktemp -d)
PID= QMP_PID=
cleanup() {
    # timeout passes TERM on to the emulator and KILLs it 5 s later.
    if [ -n "$PID" ]; then
        kill -TERM "$PID" 2>/dev/null || true
        wait "$PID" 2>/dev/null || true
    fi
    if [ -n "$QMP_PID" ]; then
        kill -TERM "$QMP_PID" 2>/dev/null || true
        wait "$QMP_PID" 2>/dev/null || true
    fi
    rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# No EFI/BOOT/BOOTX64.EFI: the disk boot option fails and OVMF falls through
# to its shell, which runs startup.nsh and tells us the app's return status.
mkdir "$TMP/esp"
if [ "$BOOT" -eq 1 ]; then
    # Started by the firmware's own boot manager, ahead of the network options.
    mkdir -p "$TMP/esp/EFI/BOOT"
    cp "$EFI" "$TMP/esp/EFI/BOOT/BOOTX64.EFI"
else
    cp "$EFI" "$TMP/esp/app.efi"
    printf '%s\r\n' '@echo -off' 'fs0:' 'app.efi' 'echo "app status: %lasterror%"' 'reset -s' \
        >"$TMP/esp/startup.nsh"
fi
# The first boot writes boot options into the store; start clean every time
# unless the caller keeps its own.
if [ -n "$VARS" ]; then
    [ -f "$VARS" ] || fail "no such file: $VARS"
    VARS=$(realpath -- "$VARS")
else
    VARS=$TMP/vars.fd
    cp "$VARS_TEMPLATE" "$VARS"
fi

# Console on a pipe chardev: QEMU writes con.out (a plain file, our log) and
# reads keys from the FIFO con.in. Opened read-write here, so writing a key
# never blocks, whatever the emulator is doing.
mkfifo "$TMP/con.in"
: >"$TMP/con.out"
exec 8<>"$TMP/con.in"

# How the machine ends, for --end: a reset leaves the emulator (-no-reboot)
# instead of starting the firmware again; the QMP socket holds the machine
# until the event logger is there, so no event is missed, and the CPU log
# records a triple fault, which the emulator reports as a guest reset too.
END_ARGS=()
if [ -n "$END" ]; then
    END_ARGS=(-no-reboot -qmp "unix:${TMP//,/,,}/qmp.sock,server=on,wait=on"
        -d cpu_reset -D "$TMP/cpu.log")
fi

MONITOR=()
[ ${#MON_TEXT[@]} -eq 0 ] || MONITOR=(-monitor "unix:${TMP//,/,,}/mon,server=on,wait=off")
# One command to the monitor, its answer to our log.
monitor_send() {
    python3 - "$TMP/mon" "$1" <<'PY' >>"$TMP/monitor.log" 2>&1 || true
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.settimeout(2)
s.sendall(sys.argv[2].encode() + b"\n")
time.sleep(0.5)
try:
    print(s.recv(65536).decode(errors="replace"))
except OSError:
    pass
PY
}

START=$SECONDS
START_NS=$(date +%s%N)
# In the background so that a signal to us is handled at once (trap above).
NSEXEC=()
[ -z "$NETNS" ] || NSEXEC=(ip netns exec "$NETNS")
"${NSEXEC[@]}" timeout --kill-after=5 "$TIMEOUT" "$WRAPPER" "$EMU" "$VARS" \
    -drive "format=raw,file=fat:rw:${TMP//,/,,}/esp" \
    -chardev "pipe,id=con,path=${TMP//,/,,}/con" -serial chardev:con \
    "${END_ARGS[@]}" "${MONITOR[@]}" "${EXTRA[@]}" </dev/null 8>&- &
PID=$!
if [ -n "$END" ]; then
    : >"$TMP/events"
    python3 "$HERE/qmp_events.py" "$TMP/qmp.sock" "$TMP/events" 30 8>&- &
    QMP_PID=$!
fi
# The shell counts down 5 s before startup.nsh; any key but ESC skips that.
# The key goes only once the count-down is on screen, so the app never sees it.
# An image the shell cannot start ends the script and leaves the shell at its
# prompt for good: stop there rather than wait for the timeout.
key_sent=0 script_error=0 crashed=0 next_key=0 next_mon=0 stopped=0 stop_seen= time_seen=
poll=0.1
[ -z "$TIME_TO" ] || poll=0.02
# Plain text of the console so far (escapes and CRs removed).
console_text() { sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' "$TMP/con.out" | tr -d '\r'; }
while kill -0 "$PID" 2>/dev/null; do
    if [ "$BOOT" -eq 0 ] && [ "$key_sent" -eq 0 ] && grep -q 'seconds to skip' "$TMP/con.out"; then
        printf ' ' >&8
        key_sent=1
    fi
    if [ "$next_key" -lt ${#KEY_TEXT[@]} ] && console_text | grep -qF -- "${KEY_TEXT[next_key]}"; then
        # shellcheck disable=SC2059
        printf "${KEY_KEYS[next_key]}" >&8
        next_key=$((next_key + 1))
    fi
    if [ -n "$TIME_TO" ] && [ -z "$time_seen" ] && console_text | grep -qF -- "$TIME_TO"; then
        time_seen=$(date +%s%N)
    fi
    if [ "$next_mon" -lt ${#MON_TEXT[@]} ] && console_text | grep -qF -- "${MON_TEXT[next_mon]}"; then
        monitor_send "${MON_CMDS[next_mon]}"
        next_mon=$((next_mon + 1))
    fi
    if [ -n "$STOP_AT" ] && [ -z "$stop_seen" ] && console_text | grep -qF -- "$STOP_AT"; then
        stop_seen=$SECONDS
    fi
    if [ -n "$stop_seen" ] && [ $((SECONDS - stop_seen)) -ge 1 ]; then
        stopped=1
        kill -TERM "$PID" 2>/dev/null || true
        break
    fi
    if grep -q 'Script Error Status' "$TMP/con.out"; then
        script_error=1
        kill -TERM "$PID" 2>/dev/null || true
        break
    fi
    # The firmware's exception handler prints its dump and halts for good.
    if grep -q '!!!! X64 Exception' "$TMP/con.out"; then
        sleep 1
        crashed=1
        kill -TERM "$PID" 2>/dev/null || true
        break
    fi
    sleep "$poll"
done
rc=0
wait "$PID" || rc=$?
PID=
ELAPSED=$((SECONDS - START))
if [ -n "$QMP_PID" ]; then
    # The emulator has gone, so the socket is closed: the logger ends.
    wait "$QMP_PID" || true
    QMP_PID=
fi

# OVMF writes PC-ANSI: colour and cursor escapes, CRLF line ends.
sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' "$TMP/con.out" | tr -d '\r' | grep -v '^[[:space:]]*$' \
    >"$TMP/console.txt" || true
echo "---- console of $(basename "$EFI") ----"
cat "$TMP/console.txt"
echo "---- end of console (${ELAPSED} s, emulator exit status $rc) ----"
if [ -n "$TIME_TO" ]; then
    if [ -n "$time_seen" ]; then
        awk -v t="$TIME_TO" -v a="$START_NS" -v b="$time_seen" 'BEGIN { printf "time to %s: %.3f s\n", t, (b - a) / 1e9 }'
    else
        fail "never saw: $TIME_TO"
    fi
fi

if [ "$script_error" -eq 1 ]; then fail "the shell could not start the app (Script Error Status above)"; fi
if [ "$crashed" -eq 1 ]; then fail "the firmware reported a processor exception (above)"; fi
if [ "$stopped" -eq 0 ]; then
    if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then fail "timed out after $TIMEOUT s"; fi
    [ "$rc" -eq 0 ] || fail "emulator exited with status $rc"
    # The emulator may end on its own just after the text.
    [ -z "$STOP_AT" ] || grep -qF -- "$STOP_AT" "$TMP/console.txt" || fail "never saw: $STOP_AT"
fi

missing=0
for text in "${EXPECT[@]}"; do
    grep -qF -- "$text" "$TMP/console.txt" || { echo "FAIL: missing text: $text" >&2; missing=1; }
done

if [ "$NO_RETURN" -eq 1 ]; then
    ! grep -q 'app status:' "$TMP/console.txt" || fail "the app returned to the shell"
    [ "$missing" -eq 0 ] || exit 1
    if [ -n "$END" ]; then
        echo "---- emulator events ----"
        cat "$TMP/events"
        echo "---- end of events ----"
        ! grep -q 'Triple fault' "$TMP/cpu.log" 2>/dev/null || fail "the machine crashed (triple fault)"
        ! grep -q '^GUEST_PANICKED' "$TMP/events" || fail "the guest panicked"
        [ "$(grep -c '^SHUTDOWN' "$TMP/events")" -eq 1 ] || fail "expected exactly one SHUTDOWN event"
        ! grep -q '^RESET' "$TMP/events" || fail "the machine reset without leaving the emulator"
        case $END in
            reset) want=guest-reset ;;
            poweroff) want=guest-shutdown ;;
        esac
        reason=$(sed -n 's/^SHUTDOWN.* reason=\([^ ]*\).*/\1/p' "$TMP/events")
        [ "$reason" = "$want" ] || fail "the machine ended by \"${reason:-nothing}\", expected \"$want\" ($END)"
        echo "PASS: $(basename "$EFI") (ended the emulator by $want)"
        exit 0
    fi
    echo "PASS: $(basename "$EFI") (ended the emulator)"
    exit 0
fi
# Stopped on purpose, or started by the firmware itself: no status line.
if [ "$BOOT" -eq 1 ] || { [ "$stopped" -eq 1 ] && [ -z "$STATUS" ]; }; then
    [ "$missing" -eq 0 ] || exit 1
    echo "PASS: $(basename "$EFI") (stopped at \"$STOP_AT\")"
    exit 0
fi
line=$(grep -oE 'app status: 0x[0-9A-Fa-f]+' "$TMP/console.txt" | tail -n1) ||
    fail "no \"app status:\" line: the app did not return to the shell"
if [ -n "$STATUS" ]; then
    got=${line##*0x}
    # The shell drops the error bit; so do we, on both sides.
    mask=0x7FFFFFFFFFFFFFFF
    if (((16#$got & mask) != (16#$STATUS & mask))); then
        echo "FAIL: app status 0x$got, expected 0x$STATUS" >&2
        missing=1
    fi
fi
[ "$missing" -eq 0 ] || exit 1
echo "PASS: $(basename "$EFI") ($line)"
