#!/bin/bash
# GRUB as the second stage of a network boot under OVMF: the product,
# started from the ESP, leases an address from dnsmasq and chains a GRUB EFI
# image built here with grub-mkimage.  GRUB finds its network card through
# our published Simple Network, takes its address and server from our PXE
# base code's DHCP packet (no DHCP of its own: dnsmasq sees one lease
# exchange only, the product's), and fetches grub/grub.cfg by TFTP.  The
# configuration prints a marker with what GRUB configured.  Run as root.
#
# usage: grub_chain.sh --emu DIR --efi nimb.efi [--timeout SECS]
set -euo pipefail

HERE=$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")
EMU='' EFI='' TIMEOUT=90
while [ $# -gt 0 ]; do
    case $1 in
        --emu) EMU=${2:?}; shift 2 ;;
        --efi) EFI=${2:?}; shift 2 ;;
        --timeout) TIMEOUT=${2:?}; shift 2 ;;
        *) echo "grub_chain.sh: bad argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$EMU" ] && [ -n "$EFI" ] || { echo "grub_chain.sh: missing arguments" >&2; exit 2; }
command -v grub-mkimage >/dev/null && [ -d /usr/lib/grub/x86_64-efi ] ||
    { echo "grub_chain.sh: grub-common or grub-efi-amd64-bin missing (tools/install-deps.sh)"; exit 1; }
APP=$EFI
. "$HERE/nic_lab.sh"

lab_folders
mkdir -m 755 "$WORK/tftp/grub"
# The prefix names a folder only: GRUB puts it on the device it was booted
# from, which for a network boot is (tftp,<server from the DHCP packet>).
grub-mkimage -O x86_64-efi -o "$WORK/tftp/grubx64.efi" -p /grub \
    efinet tftp http net normal echo configfile chain
chmod 644 "$WORK/tftp/grubx64.efi"
cat >"$WORK/tftp/grub/grub.cfg" <<'CFG'
echo "grub: config read from $prefix"
net_ls_cards
net_ls_addr
echo "grub: server=$net_default_server root=$root"
echo "grub: marker reached"
CFG
chmod 644 "$WORK/tftp/grub/grub.cfg"
boot_script <<'SCRIPT'
#!nimb
echo chaining GRUB
chain grubx64.efi
SCRIPT

setup_bridge_namespace
start_dnsmasq br0 --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,1h \
    --enable-tftp --tftp-root="$WORK/tftp" --dhcp-boot=boot.nimb
add_nic n0 "$TAP" virtio-net-pci,netdev=n0,mac=52:54:00:12:34:56,romfile=

rc=0
"$HERE/run_efi_test.sh" --emu "$EMU" --efi "$EFI" --timeout "$TIMEOUT" --boot --netns "$NS" \
    --key-at "Press Ctrl-B" " " --key-at "Network boot options for" '\r' \
    --expect "chaining GRUB" \
    --expect "grub: config read from (tftp,192.0.2.1)/grub" \
    --expect "efinet0 52:54:00:12:34:56 192.0.2.1" \
    --expect "grub: server=192.0.2.1 root=tftp,192.0.2.1" \
    --stop-at "grub: marker reached" -- "${NIC[@]}" || rc=$?
echo "---- dnsmasq log ----"
grep -E 'DHCP[A-Z]|tftp' "$WORK/dnsmasq.log" || true
[ "$rc" -eq 0 ] || exit "$rc"
# GRUB ran no DHCP of its own, and took grub.cfg from the server by TFTP.
[ "$(grep -c 'DHCPACK' "$WORK/dnsmasq.log")" -eq 1 ] || { echo "FAIL: more than the product's DHCP exchange"; exit 1; }
grep -q "sent $WORK/tftp/grub/grub.cfg to 192.0.2.1" "$WORK/dnsmasq.log" || { echo "FAIL: grub.cfg not sent by TFTP"; exit 1; }
echo "PASS: GRUB configured from the cached DHCP packet"
