#!/bin/bash
# The "NII" driver under OVMF against the product's own software UNDI: the
# product drives a virtio adapter and publishes it; its boot script starts a
# second instance built without the virtio driver (niitest.efi), which
# finds nothing of its own for the adapter and drives it through the first
# one's UNDI: ifstat names the NII device below the adapter, DHCP from
# dnsmasq, a TFTP and an HTTP fetch checked by size and CRC-32; and the first
# instance fetches again at once when the second has returned, on its own
# device as it left it (no reopen, no new lease).  Run as root.
#
# usage: nii_net.sh --emu DIR --efi nimb.efi --second niitest.efi --app uefitest.efi
set -euo pipefail

HERE=$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")
EMU='' EFI='' APP='' SECOND='' TIMEOUT=120
while [ $# -gt 0 ]; do
    case $1 in
        --emu) EMU=${2:?}; shift 2 ;;
        --efi) EFI=${2:?}; shift 2 ;;
        --app) APP=${2:?}; shift 2 ;;
        --second) SECOND=${2:?}; shift 2 ;;
        --timeout) TIMEOUT=${2:?}; shift 2 ;;
        *) echo "nii_net.sh: bad argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$EMU" ] && [ -n "$EFI" ] && [ -n "$APP" ] && [ -n "$SECOND" ] || { echo "nii_net.sh: missing arguments" >&2; exit 2; }
SECOND=$(realpath -- "$SECOND")
. "$HERE/nic_lab.sh"

MAC=52:54:00:12:34:56
lab_folders
install -m 644 "$SECOND" "$WORK/tftp/niitest.efi"
serve_files "" 100003 $((1024 * 1024 + 4321)) 50001
boot_script <<SCRIPT
#!nimb
ifstat net0
chain tftp://192.0.2.1/niitest.efi || goto failed
echo back in the first instance
chain tftp://192.0.2.1/uefitest.efi http://192.0.2.1/again.dat || goto failed
$(script_end nii)
SCRIPT

setup_bridge_namespace
start_lab_servers

add_nic n0 "$TAP" "virtio-net-pci,netdev=n0,mac=$MAC,romfile="

CHECKS=(--expect "net0: $MAC using virtio-net on 0000:00:"
    --expect "second instance: offering UNDI interface 0"
    --expect "net0: $MAC using NII on NII-0000:00:"
    --expect "$(fetched "tftp://192.0.2.1/small.dat" "$WORK/tftp/small.dat")"
    --expect "$(fetched "http://192.0.2.1/big.dat" "$WORK/www/big.dat")"
    --expect "second instance finished"
    --expect "back in the first instance"
    --expect "$(fetched "http://192.0.2.1/again.dat" "$WORK/www/again.dat")"
    --expect "nii test finished")

boot_lab "${CHECKS[@]}" --stop-at "nii test f"
