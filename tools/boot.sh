#!/bin/bash
# Builds nimb.efi and boots it under OVMF in QEMU, with the firmware console
# on this terminal (quit QEMU with Ctrl-A X).  Extra arguments go to QEMU.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
tools/setup-emulator.sh build/emu
cmake --preset efi >/dev/null
cmake --build --preset efi

run=build/run
mkdir -p "$run/esp/EFI/BOOT"
cp build/efi/nimb.efi "$run/esp/EFI/BOOT/BOOTX64.EFI"
cp build/emu/root/usr/share/OVMF/OVMF_VARS_4M.fd "$run/vars.fd"
exec tools/qemu-ovmf.sh build/emu "$run/vars.fd" \
	-drive format=raw,file=fat:rw:"$run/esp" \
	-chardev stdio,id=ser0,mux=on,signal=off -serial chardev:ser0 "$@"
