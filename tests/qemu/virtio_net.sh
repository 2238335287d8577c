#!/bin/bash
# The product's own virtio driver under OVMF: the adapter taken from the
# firmware's driver (or found unconnected), DHCP from dnsmasq, a TFTP and a
# 16 MiB HTTP fetch checked by CRC-32, ifclose/ifopen and a second fetch,
# and the link taken down and up through the emulator's monitor.  Run as
# root.
#
# usage: virtio_net.sh --emu DIR --efi nimb.efi --app uefitest.efi
#                      --transport transitional|legacy|modern [--unconnected]
# --unconnected gives the ESP disk a boot index and the NIC none, so the
# firmware connects no driver to the NIC at all.
set -euo pipefail

HERE=$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")
EMU='' EFI='' APP='' TRANSPORT='' UNCONNECTED=0 TIMEOUT=400
while [ $# -gt 0 ]; do
    case $1 in
        --emu) EMU=${2:?}; shift 2 ;;
        --efi) EFI=${2:?}; shift 2 ;;
        --app) APP=${2:?}; shift 2 ;;
        --transport) TRANSPORT=${2:?}; shift 2 ;;
        --unconnected) UNCONNECTED=1; shift ;;
        --timeout) TIMEOUT=${2:?}; shift 2 ;;
        *) echo "virtio_net.sh: bad argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$EMU" ] && [ -n "$EFI" ] && [ -n "$APP" ] && [ -n "$TRANSPORT" ] || { echo "virtio_net.sh: missing arguments" >&2; exit 2; }

case $TRANSPORT in
transitional) DEV=virtio-net-pci ;;
legacy) DEV=virtio-net-pci,disable-modern=on ;;
modern) DEV=virtio-net-pci,disable-legacy=on ;;
*) echo "virtio_net.sh: unknown transport $TRANSPORT" >&2; exit 2 ;;
esac

. "$HERE/nic_lab.sh"

lab_folders
# Many laps of a 256-entry ring.
serve_files "" 300001 $((16 * 1024 * 1024 + 12345)) $((3 * 1024 * 1024))
# The link checks: iflinkwait fails with the link down and succeeds once it
# is back; ifstat shows the state in between.
boot_script <<SCRIPT
#!nimb
ifstat net0
$(fetch_steps net0 "")
echo Taking the link down
sleep 2
iflinkwait --timeout 2000 net0 && echo link wrongly up || echo link wait failed while down
ifstat net0
echo Bringing the link back
iflinkwait --timeout 20000 net0 && echo link back up || echo link never came back
ifstat net0
$(script_end virtio)
SCRIPT

setup_bridge_namespace
start_lab_servers

add_nic n0 "$TAP" "$DEV,netdev=n0,mac=52:54:00:12:34:56,romfile="
# A boot index on the disk alone: the firmware then connects only the disk.
[ "$UNCONNECTED" -eq 0 ] || NIC+=(-global ide-hd.bootindex=0)

CHECKS=(--expect "Nimb initialising devices...ok"
    --expect "using virtio-net on 0000:00:")
expect_fetches ""
CHECKS+=(--expect "link wait failed while down"
    --expect "link back up"
    --expect "virtio test finished")
MON=(--monitor-at "Taking the link down" "set_link n0 off"
    --monitor-at "Bringing the link back" "set_link n0 on")

boot_lab "${MON[@]}" "${CHECKS[@]}" --stop-at "virtio test f"
