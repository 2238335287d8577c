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
[ "$(id -u)" -eq 0 ] || { echo "legacy_net.sh: needs root (namespaces)"; exit 77; }
EMU=$(realpath -- "$EMU") EFI=$(realpath -- "$EFI") APP=$(realpath -- "$APP")

MAC=52:54:00:12:34:56
# ISA devices carry no option ROM at all.
case $NICMODEL in
ne2k_pci) DEV="ne2k_pci,netdev=n0,mac=$MAC,romfile=" USING="using rtl8029 on 0000:00:" ;;
ne2k_isa) DEV="ne2k_isa,netdev=n0,mac=$MAC,iobase=0x300,irq=9" USING="using ne on ISA0300" ;;
tulip) DEV="tulip,netdev=n0,mac=$MAC,romfile=" USING="using dc21143 on 0000:00:" ;;
*) echo "legacy_net.sh: unknown adapter $NICMODEL" >&2; exit 2 ;;
esac

. "$HERE/../net/lib.sh" ""
. "$HERE/../net_dhcp/dnsmasq.sh"
. "$HERE/../net_http/nginx.sh"
trap 'exit 130' INT
trap 'exit 143' TERM

chmod 755 "$WORK"
mkdir -m 755 "$WORK/tftp" "$WORK/www"
install -m 644 "$APP" "$WORK/tftp/uefitest.efi"
head -c 200001 /dev/urandom >"$WORK/tftp/small.dat"
head -c $((4 * 1024 * 1024 + 4321)) /dev/urandom >"$WORK/www/big.dat"
head -c $((1024 * 1024 + 17)) /dev/urandom >"$WORK/www/again.dat"
chmod 644 "$WORK/tftp/"* "$WORK/www/"*
cat >"$WORK/tftp/boot.nimb" <<'SCRIPT'
#!nimb
ifstat net0
chain tftp://192.0.2.1/uefitest.efi tftp://192.0.2.1/small.dat || goto failed
chain tftp://192.0.2.1/uefitest.efi http://192.0.2.1/big.dat || goto failed
ifclose net0
ifopen net0
ifconf net0 || goto failed
chain tftp://192.0.2.1/uefitest.efi http://192.0.2.1/again.dat || goto failed
echo legacy test finished
exit 0
:failed
echo legacy test failed
exit 1
SCRIPT
# An ISA adapter has no firmware handle, so no image can be started on it
# until the system publishes its own network devices: there the fetches
# are checked by size (imgstat) instead of by the test application.
if [ "$NICMODEL" = ne2k_isa ]; then
cat >"$WORK/tftp/boot.nimb" <<'SCRIPT'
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
echo legacy test finished
exit 0
:failed
echo legacy test failed
exit 1
SCRIPT
fi
chmod 644 "$WORK/tftp/boot.nimb"

size_crc() {
    python3 -c 'import sys, zlib; d = open(sys.argv[1], "rb").read(); print("bytes %d crc32 %08x" % (len(d), zlib.crc32(d)))' "$1"
}

setup_bridge_namespace
start_nginx "    access_log $WORK/nginx/access.log;" ""
start_dnsmasq br0 --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,1h \
    --enable-tftp --tftp-root="$WORK/tftp" --dhcp-boot=boot.nimb

NIC=(-netdev "tap,id=n0,ifname=$TAP,script=no,downscript=no" -device "$DEV")

if [ "$NICMODEL" = ne2k_isa ]; then
FETCHES=(--expect "small : $(stat -c %s "$WORK/tftp/small.dat") bytes"
    --expect "big : $(stat -c %s "$WORK/www/big.dat") bytes"
    --expect "again : $(stat -c %s "$WORK/www/again.dat") bytes")
else
FETCHES=(--expect "uefitest: fetched tftp://192.0.2.1/small.dat status 0x0000000000000000 $(size_crc "$WORK/tftp/small.dat") positions in order"
    --expect "uefitest: fetched http://192.0.2.1/big.dat status 0x0000000000000000 $(size_crc "$WORK/www/big.dat") positions in order"
    --expect "uefitest: fetched http://192.0.2.1/again.dat status 0x0000000000000000 $(size_crc "$WORK/www/again.dat") positions in order")
fi
# The wrapper announces itself while the devices are probed.
CHECKS=(--expect "Nimb initialising devices...WARNING: Using legacy NIC wrapper on $MAC"
    --expect "$USING"
    "${FETCHES[@]}"
    --expect "legacy test finished")
KEYS=(--key-at "Press Ctrl-B" " " --key-at "Network boot options for" '\r')

rc=0
"$HERE/run_efi_test.sh" --emu "$EMU" --efi "$EFI" --timeout "$TIMEOUT" --boot --netns "$NS" \
    "${KEYS[@]}" "${CHECKS[@]}" --stop-at "legacy test f" -- "${NIC[@]}" || rc=$?
if [ "$rc" -ne 0 ] && [ -f "$WORK/dnsmasq.log" ]; then
    echo "---- dnsmasq log ----"
    tail -n 30 "$WORK/dnsmasq.log"
fi
exit "$rc"
