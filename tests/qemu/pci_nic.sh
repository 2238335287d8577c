#!/bin/bash
# One of the product's own PCI network drivers under OVMF, on an emulated
# adapter: ifstat names the driver and the address it read from the adapter
# (which must be the emulator's mac=), DHCP from dnsmasq, a TFTP and a
# 16 MiB HTTP fetch checked by CRC-32, ifclose/ifopen and a second fetch,
# and the link taken down (DHCP then gets no answer) and up again (DHCP and
# a fetch work) through the emulator's monitor.  Run as root.
#
# usage: pci_nic.sh --emu DIR --efi nimb.efi --app uefitest.efi
#                   --device MODEL --driver NAME [--mac MAC]
set -euo pipefail

HERE=$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")
EMU='' EFI='' APP='' DEVICE='' DRIVER='' MAC=52:54:00:12:34:56 TIMEOUT=400
while [ $# -gt 0 ]; do
    case $1 in
        --emu) EMU=${2:?}; shift 2 ;;
        --efi) EFI=${2:?}; shift 2 ;;
        --app) APP=${2:?}; shift 2 ;;
        --device) DEVICE=${2:?}; shift 2 ;;
        --driver) DRIVER=${2:?}; shift 2 ;;
        --mac) MAC=${2:?}; shift 2 ;;
        --timeout) TIMEOUT=${2:?}; shift 2 ;;
        *) echo "pci_nic.sh: bad argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$EMU" ] && [ -n "$EFI" ] && [ -n "$APP" ] && [ -n "$DEVICE" ] && [ -n "$DRIVER" ] || { echo "pci_nic.sh: missing arguments" >&2; exit 2; }
. "$HERE/nic_lab.sh"

lab_folders
# Thousands of laps of a four-entry ring.
serve_files "" 300001 $((16 * 1024 * 1024 + 12345)) $((3 * 1024 * 1024))
random_file 100003 "$WORK/www/after.dat"
# A driver that reports no link changes still sees none of the traffic
# while the emulator holds the link down: DHCP goes unanswered.
boot_script <<SCRIPT
#!nimb
ifstat net0
$(fetch_steps net0 "")
echo Taking the link down
sleep 2
ifclose net0
ifconf --timeout 4000 net0 && echo dhcp wrongly answered || echo dhcp failed while down
echo Bringing the link back
sleep 2
ifconf net0 && echo link back up || goto failed
chain tftp://192.0.2.1/uefitest.efi http://192.0.2.1/after.dat || goto failed
ifstat net0
$(script_end nic)
SCRIPT

setup_bridge_namespace
start_lab_servers

add_nic n0 "$TAP" "$DEVICE,netdev=n0,mac=$MAC,romfile="

CHECKS=(--expect "Nimb initialising devices...ok"
    --expect "net0: $MAC using $DRIVER on 0000:00:")
expect_fetches ""
CHECKS+=(--expect "dhcp failed while down"
    --expect "link back up"
    --expect "$(fetched http://192.0.2.1/after.dat "$WORK/www/after.dat")"
    --expect "nic test finished")
MON=(--monitor-at "Taking the link down" "set_link n0 off"
    --monitor-at "Bringing the link back" "set_link n0 on")

boot_lab "${MON[@]}" "${CHECKS[@]}" --stop-at "nic test f"
