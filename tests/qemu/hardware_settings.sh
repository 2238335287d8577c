#!/bin/bash
# The "smbios" and "pci" settings blocks inside the firmware: the product
# started by the firmware with SMBIOS system and board information and a
# virtio NIC at 00:03.0 (no network behind it).  The boot menu's title shows
# the UUID and the adapter's line its PCI vendor and device; the shell then
# reads SMBIOS settings and the configuration space of present and absent
# PCI functions.  "pciscan" walks nothing in this build (PCI functions come
# from the firmware's driver model): it fails at once with ENODEV (0x2c).
#
# usage: hardware_settings.sh --emu DIR --efi nimb.efi [--timeout SECS]
set -euo pipefail

HERE=$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")
EMU='' EFI='' TIMEOUT=150
while [ $# -gt 0 ]; do
    case $1 in
        --emu) EMU=${2:?}; shift 2 ;;
        --efi) EFI=${2:?}; shift 2 ;;
        --timeout) TIMEOUT=${2:?}; shift 2 ;;
        *) echo "hardware_settings.sh: bad argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$EMU" ] && [ -n "$EFI" ] || { echo "hardware_settings.sh: missing arguments" >&2; exit 2; }

UUID=3f2504e0-4f89-11d3-9a0c-0305e82c3301
# The menu sets the German keyboard map: its first command, typed as on a
# German keyboard ("z" for "y"), puts the US map back.
exec "$HERE/run_efi_test.sh" --emu "$EMU" --efi "$EFI" --timeout "$TIMEOUT" --boot \
    --key-at "Press Ctrl-B" " " --key-at "Network boot options for" "s" \
    --key-at "Nimb>" 'set kezmap us\r' \
    --key-at "set keymap us" 'show uuid\rshow manufacturer\rshow product\rshow smbios/1.7.0\r' \
    --key-at "= SER123" 'show smbios/2.4.0\rshow board-serial\rshow smbios/1.0.99\r' \
    --key-at "Could not find" 'show pci/0.0.4\rshow pci/24.0.2:uint16\rshow pci/40.0.4\rpciscan slot && echo pciscan listed ${slot} || echo pciscan stopped: ${errno}\recho read\r' \
    --expect "Network boot options for $UUID" \
    --expect "net(0): 52:54:00:12:34:56 - PCI 0000:00:03.0 1af4:1000" \
    --expect "smbios/uuid:uuid = $UUID" \
    --expect "smbios/manufacturer:string = NimbWorks" \
    --expect "smbios/product:string = Testbed" \
    --expect "smbios/serial:string = SER123" \
    --expect "smbios/2.4.0:string = BoardCo" \
    --expect "smbios/board-serial:string = BRD-9" \
    --expect 'Could not find "1.0.99": No such file or directory' \
    --expect "pci/0.0.4:hexraw = 29c08086" \
    --expect "pci/24.0.2:uint16 = 0x1af4" \
    --expect "pci/40.0.4:hexraw = ffffffff" \
    --expect "pciscan stopped: 0x2c" \
    --stop-at "Nimb> echo read" -- \
    -smbios "type=1,manufacturer=NimbWorks,product=Testbed,serial=SER123,uuid=$UUID" \
    -smbios type=2,manufacturer=BoardCo,serial=BRD-9 \
    -device virtio-net-pci,addr=03.0,mac=52:54:00:12:34:56,romfile=
