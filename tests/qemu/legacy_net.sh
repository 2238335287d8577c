#!/bin/bash
# The product's legacy adapter drivers under OVMF: the emulator's NE2000
# (PCI or ISA at a fixed base and IRQ) or Tulip, DHCP from dnsmasq, a TFTP
# and a 4 MiB HTTP fetch checked by CRC-32, ifclose/ifopen and a second
# fetch; ifstat must name our driver.  Run as root.
#
# usage: legacy_net.sh --emu DIR --efi nimb.efi --app uefitest.efi
#                      --nic ne2k_pci|ne2k_isa|tulip
set -euo pipefail

HERE=$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")
EMU='' EFI='' APP='' NICMODEL='' TIMEOUT=400
while [ $# -gt 0 ]; do
    case $1 in
        --emu) EMU=${2:?}; shift 2 ;;
        --efi) EFI=${2:?}; shift 2 ;;
        --app) APP=${2:?}; shift 2 ;;
        --nic) NICMODEL=${2:?}; shift 2 ;;
        --timeout) TIMEOUT=${2:?}; shift 2 ;;
        *) echo "legacy_net.sh: bad argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$EMU" ] && [ -n "$EFI" ] && [ -n "$APP" ] && [ -n "$NICMODEL" ] || { echo "legacy_net.sh: missing arguments" >&2; exit 2; }

MAC=52:54:00:12:34:56
# ISA devices carry no option ROM at all.
case $NICMODEL in
ne2k_pci) DEV="ne2k_pci,netdev=n0,mac=$MAC,romfile=" USING="using rtl8029 on 0000:00:" ;;
ne2k_isa) DEV="ne2k_isa,netdev=n0,mac=$MAC,iobase=0x300,irq=9" USING="using ne on ISA0300" ;;
tulip) DEV="tulip,netdev=n0,mac=$MAC,romfile=" USING="using ds21142 on 0000:00:" ;;
*) echo "legacy_net.sh: unknown adapter $NICMODEL" >&2; exit 2 ;;
esac

. "$HERE/nic_lab.sh"

lab_folders
serve_files "" 200001 $((4 * 1024 * 1024 + 4321)) $((1024 * 1024 + 17))
if [ "$NICMODEL" != ne2k_isa ]; then
boot_script <<SCRIPT
#!nimb
ifstat net0
$(fetch_steps net0 "")
$(script_end legacy)
SCRIPT
else
# An ISA adapter has no firmware handle, so no image can be started on it
# until the system publishes its own network devices: there the fetches
# are checked by size (imgstat) instead of by the test application.
boot_script <<SCRIPT
#!nimb
ifstat net0
imgfetch --name small tftp://192.0.2.1/small.dat || goto failed
imgstat small
imgfetch --name big http://192.0.2.1/big.dat || goto failed
imgstat big
imgfree big
ifclose net0
ifopen net0
ifconf net0 || goto failed
imgfetch --name again http://192.0.2.1/again.dat || goto failed
imgstat again
ifstat net0
$(script_end legacy)
SCRIPT
fi

setup_bridge_namespace
start_lab_servers

add_nic n0 "$TAP" "$DEV"

# The wrapper announces itself while the devices are probed.
CHECKS=(--expect "Nimb initialising devices...WARNING: Using legacy NIC wrapper on $MAC"
    --expect "$USING")
if [ "$NICMODEL" = ne2k_isa ]; then
CHECKS+=(--expect "small : $(stat -c %s "$WORK/tftp/small.dat") bytes"
    --expect "big : $(stat -c %s "$WORK/www/big.dat") bytes"
    --expect "again : $(stat -c %s "$WORK/www/again.dat") bytes")
else
expect_fetches ""
fi
CHECKS+=(--expect "legacy test finished")

boot_lab "${CHECKS[@]}" --stop-at "legacy test f"
