#!/bin/bash
# qemu-ovmf.sh EMU_DIR VARS_FILE [qemu args...]
#
# Runs the emulator that setup-emulator.sh unpacked into EMU_DIR with OVMF in
# flash, VARS_FILE as its (writable) variable store, and the arguments given.
# VARS_FILE should be a fresh copy of OVMF_VARS_4M.fd unless a test means to
# reuse boot options. Each NIC the caller adds needs romfile= (empty).
# Commas in paths are doubled, as QEMU option syntax wants.
#
# TCG because KVM fails in OVMF's first phase on these machines; -nodefaults
# because QEMU otherwise adds a NIC with an option ROM and a VGA card.
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 EMU_DIR VARS_FILE [qemu args...]" >&2
    exit 2
fi
ROOT=$(realpath -- "$1")/root
VARS=$(realpath -- "$2")
shift 2

QEMU=$ROOT/usr/bin/qemu-system-x86_64
CODE=$ROOT/usr/share/OVMF/OVMF_CODE_4M.fd
for f in "$QEMU" "$CODE" "$VARS"; do
    [ -e "$f" ] || { echo "qemu-ovmf: missing $f (run tools/setup-emulator.sh)" >&2; exit 2; }
done

exec "$QEMU" -L "$ROOT/usr/share/qemu" -machine q35 -accel tcg -m 256 \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="${CODE//,/,,}" \
    -drive if=pflash,format=raw,unit=1,file="${VARS//,/,,}" \
    -nographic -vga none -nodefaults -monitor none "$@"
