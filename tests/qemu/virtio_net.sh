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
[ "$(id -u)" -eq 0 ] || { echo "virtio_net.sh: needs root (namespaces)"; exit 77; }
EMU=$(realpath -- "$EMU") EFI=$(realpath -- "$EFI") APP=$(realpath -- "$APP")

case $TRANSPORT in
transitional) DEV=virtio-net-pci ;;
legacy) DEV=virtio-net-pci,disable-modern=on ;;
modern) DEV=virtio-net-pci,disable-legacy=on ;;
*) echo "virtio_net.sh: unknown transport $TRANSPORT" >&2; exit 2 ;;
esac

. "$HERE/../net/lib.sh" ""
. "$HERE/../net_dhcp/dnsmasq.sh"
. "$HERE/../net_http/nginx.sh"
trap 'exit 130' INT
trap 'exit 143' TERM

chmod 755 "$WORK"
mkdir -m 755 "$WORK/tftp" "$WORK/www"
install -m 644 "$APP" "$WORK/tftp/uefitest.efi"
head -c 300001 /dev/urandom >"$WORK/tftp/small.dat"
# Many laps of a 256-entry ring.
head -c $((16 * 1024 * 1024 + 12345)) /dev/urandom >"$WORK/www/big.dat"
head -c $((3 * 1024 * 1024)) /dev/urandom >"$WORK/www/again.dat"
chmod 644 "$WORK/tftp/"* "$WORK/www/"*
# The link checks: iflinkwait fails with the link down and succeeds once it
# is back; ifstat shows the state in between.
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
iflinkwait --timeout 2000 net0 && echo link wrongly up || echo link wait failed while down
ifstat net0
echo Bringing the link back
iflinkwait --timeout 20000 net0 && echo link back up || echo link never came back
ifstat net0
echo virtio test finished
exit 0
:failed
echo virtio test failed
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
    -device "$DEV,netdev=n0,mac=52:54:00:12:34:56,romfile=")
# A boot index on the disk alone: the firmware then connects only the disk.
[ "$UNCONNECTED" -eq 0 ] || NIC+=(-global ide-hd.bootindex=0)

CHECKS=(--expect "Nimb initialising devices...ok"
    --expect "using virtio-net on 0000:00:"
    --expect "uefitest: fetched tftp://192.0.2.1/small.dat status 0x0000000000000000 $(size_crc "$WORK/tftp/small.dat") positions in order"
    --expect "uefitest: fetched http://192.0.2.1/big.dat status 0x0000000000000000 $(size_crc "$WORK/www/big.dat") positions in order"
    --expect "uefitest: fetched http://192.0.2.1/again.dat status 0x0000000000000000 $(size_crc "$WORK/www/again.dat") positions in order"
    --expect "link wait failed while down"
    --expect "link back up"
    --expect "virtio test finished")
KEYS=(--key-at "Press Ctrl-B" " " --key-at "Network boot options for" '\r')
MON=(--monitor-at "Taking the link down" "set_link n0 off"
    --monitor-at "Bringing the link back" "set_link n0 on")

rc=0
"$HERE/run_efi_test.sh" --emu "$EMU" --efi "$EFI" --timeout "$TIMEOUT" --boot --netns "$NS" \
    "${KEYS[@]}" "${MON[@]}" "${CHECKS[@]}" --stop-at "virtio test f" -- "${NIC[@]}" || rc=$?
if [ "$rc" -ne 0 ] && [ -f "$WORK/dnsmasq.log" ]; then
    echo "---- dnsmasq log ----"
    tail -n 30 "$WORK/dnsmasq.log"
fi
exit "$rc"
