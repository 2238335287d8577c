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
[ "$(id -u)" -eq 0 ] || { echo "pci_nic.sh: needs root (namespaces)"; exit 77; }
EMU=$(realpath -- "$EMU") EFI=$(realpath -- "$EFI") APP=$(realpath -- "$APP")

. "$HERE/../net/lib.sh" ""
. "$HERE/../net_dhcp/dnsmasq.sh"
. "$HERE/../net_http/nginx.sh"
trap 'exit 130' INT
trap 'exit 143' TERM

chmod 755 "$WORK"
mkdir -m 755 "$WORK/tftp" "$WORK/www"
install -m 644 "$APP" "$WORK/tftp/uefitest.efi"
head -c 300001 /dev/urandom >"$WORK/tftp/small.dat"
# Thousands of laps of a four-entry ring.
head -c $((16 * 1024 * 1024 + 12345)) /dev/urandom >"$WORK/www/big.dat"
head -c $((3 * 1024 * 1024)) /dev/urandom >"$WORK/www/again.dat"
head -c 100003 /dev/urandom >"$WORK/www/after.dat"
chmod 644 "$WORK/tftp/"* "$WORK/www/"*
# A driver that reports no link changes still sees none of the traffic
# while the emulator holds the link down: DHCP goes unanswered.
cat >"$WORK/tftp/boot.nimb" <<'SCRIPT'
#!nimb
ifstat net0
chain tftp://192.0.2.1/uefitest.efi tftp://192.0.2.1/small.dat || goto failed
chain tftp://192.0.2.1/uefitest.efi http://192.0.2.1/big.dat || goto failed
ifclose net0
ifopen net0
ifconf net0 || goto failed
chain tftp://192.0.2.1/uefitest.efi http://192.0.2.1/again.dat || goto failed
echo Taking the link down
sleep 2
ifclose net0
ifconf --timeout 4000 net0 && echo dhcp wrongly answered || echo dhcp failed while down
echo Bringing the link back
sleep 2
ifconf net0 && echo link back up || goto failed
chain tftp://192.0.2.1/uefitest.efi http://192.0.2.1/after.dat || goto failed
ifstat net0
echo nic test finished
exit 0
:failed
echo nic test failed
exit 1
SCRIPT
chmod 644 "$WORK/tftp/boot.nimb"

size_crc() {
    python3 -c 'import sys, zlib; d = open(sys.argv[1], "rb").read(); print("bytes %d crc32 %08x" % (len(d), zlib.crc32(d)))' "$1"
}

setup_bridge_namespace
start_nginx "    access_log $WORK/nginx/access.log;" ""
start_dnsmasq br0 --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,1h \
    --enable-tftp --tftp-root="$WORK/tftp" --dhcp-boot=boot.nimb

NIC=(-netdev "tap,id=n0,ifname=$TAP,script=no,downscript=no"
    -device "$DEVICE,netdev=n0,mac=$MAC,romfile=")

CHECKS=(--expect "Nimb initialising devices...ok"
    --expect "net0: $MAC using $DRIVER on 0000:00:"
    --expect "uefitest: fetched tftp://192.0.2.1/small.dat status 0x0000000000000000 $(size_crc "$WORK/tftp/small.dat") positions in order"
    --expect "uefitest: fetched http://192.0.2.1/big.dat status 0x0000000000000000 $(size_crc "$WORK/www/big.dat") positions in order"
    --expect "uefitest: fetched http://192.0.2.1/again.dat status 0x0000000000000000 $(size_crc "$WORK/www/again.dat") positions in order"
    --expect "dhcp failed while down"
    --expect "link back up"
    --expect "uefitest: fetched http://192.0.2.1/after.dat status 0x0000000000000000 $(size_crc "$WORK/www/after.dat") positions in order"
    --expect "nic test finished")
KEYS=(--key-at "Press Ctrl-B" " " --key-at "Network boot options for" '\r')
MON=(--monitor-at "Taking the link down" "set_link n0 off"
    --monitor-at "Bringing the link back" "set_link n0 on")

rc=0
"$HERE/run_efi_test.sh" --emu "$EMU" --efi "$EFI" --timeout "$TIMEOUT" --boot --netns "$NS" \
    "${KEYS[@]}" "${MON[@]}" "${CHECKS[@]}" --stop-at "nic test f" -- "${NIC[@]}" || rc=$?
if [ "$rc" -ne 0 ] && [ -f "$WORK/dnsmasq.log" ]; then
    echo "---- dnsmasq log ----"
    tail -n 30 "$WORK/dnsmasq.log"
fi
exit "$rc"
