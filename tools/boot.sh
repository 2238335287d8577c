#!/bin/bash
# tools/boot.sh [--tap NAME] [-- QEMU_ARGS...]
#
# Builds nimb.efi and the demo boot folder (build/efi/demo: boot.nimb and
# demo.efi) and boots nimb.efi under OVMF in QEMU, with the console on this
# terminal (Ctrl-A X quits the emulator).
#
# Without --tap the NIC is on the emulator's own user network: QEMU answers
# DHCP (10.0.2.15 for the guest) and serves the demo folder by TFTP from
# 10.0.2.2, handing out boot.nimb as the boot file; no root is needed.  The
# boot menu autoboots after its time-outs (press Ctrl-B at "Press Ctrl-B"
# for the Nimb shell instead): the lease, the script, which shows the
# address and routes, and the demo program it downloads and starts.
#
# --tap NAME puts the NIC on the existing TAP device NAME, so a real
# network's DHCP and boot servers answer (opening it needs the rights to the
# TAP: root, or a TAP made with "ip tuntap add NAME mode tap user $USER").
set -euo pipefail
cd "$(dirname "$0")/.."

TAP=
while [ $# -gt 0 ]; do
	case $1 in
		--tap) TAP=${2:?--tap needs a TAP device name}; shift 2 ;;
		--) shift; break ;;
		-h|--help) sed -n '2,/^set /{/^set /d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
		*) echo "usage: tools/boot.sh [--tap NAME] [-- QEMU_ARGS...]" >&2; exit 2 ;;
	esac
done

SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
tools/install-deps.sh
# The emulator is unpacked as the user; only missing libraries want root.
tools/setup-emulator.sh build/emu || { [ -n "$SUDO" ] && $SUDO tools/setup-emulator.sh build/emu; }
cmake --preset efi >/dev/null
cmake --build --preset efi -j4

run=build/run
mkdir -p "$run/esp/EFI/BOOT"
cp build/efi/nimb.efi "$run/esp/EFI/BOOT/BOOTX64.EFI"
cp build/emu/root/usr/share/OVMF/OVMF_VARS_4M.fd "$run/vars.fd"
if [ -n "$TAP" ]; then
	net=(-netdev "tap,id=n0,ifname=$TAP,script=no,downscript=no")
else
	demo=$(realpath build/efi/demo)
	net=(-netdev "user,id=n0,tftp=${demo//,/,,},bootfile=boot.nimb")
fi
exec tools/qemu-ovmf.sh build/emu "$run/vars.fd" \
	-drive format=raw,file=fat:rw:"$run/esp" \
	"${net[@]}" -device virtio-net-pci,netdev=n0,romfile= \
	-chardev stdio,id=ser0,mux=on,signal=off -serial chardev:ser0 "$@"
