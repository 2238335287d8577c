#!/bin/bash
# The product's own drivers for emulated adapters under OVMF, several
# adapters in one boot, each on its own TAP on one bridge.  For each in
# turn: ifstat names the driver, DHCP (the first adapter boots from it, the
# others are configured by the script), a TFTP and a 16 MiB HTTP fetch
# checked by CRC-32, ifclose/ifopen and a second fetch, and the link taken
# down and up through the emulator's monitor; then the adapter is closed
# and the next one takes over.  Run as root.
#
# usage: nic_boot.sh --emu DIR --efi nimb.efi --app uefitest.efi
#                    --nic MODEL:NAME [--nic MODEL:NAME]...
# MODEL is the emulator's device, NAME the id entry the driver should take.
set -euo pipefail

HERE=$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")
EMU='' EFI='' APP='' TIMEOUT=600
NICS=()
while [ $# -gt 0 ]; do
    case $1 in
        --emu) EMU=${2:?}; shift 2 ;;
        --efi) EFI=${2:?}; shift 2 ;;
        --app) APP=${2:?}; shift 2 ;;
        --nic) NICS+=("${2:?}"); shift 2 ;;
        --timeout) TIMEOUT=${2:?}; shift 2 ;;
        *) echo "nic_boot.sh: bad argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$EMU" ] && [ -n "$EFI" ] && [ -n "$APP" ] && [ "${#NICS[@]}" -gt 0 ] || { echo "nic_boot.sh: missing arguments" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "nic_boot.sh: needs root (namespaces)"; exit 77; }
EMU=$(realpath -- "$EMU") EFI=$(realpath -- "$EFI") APP=$(realpath -- "$APP")

. "$HERE/../net/lib.sh" ""
. "$HERE/../net_dhcp/dnsmasq.sh"
. "$HERE/../net_http/nginx.sh"
trap 'exit 130' INT
trap 'exit 143' TERM

chmod 755 "$WORK"
mkdir -m 755 "$WORK/tftp" "$WORK/www"
install -m 644 "$APP" "$WORK/tftp/uefitest.efi"

size_crc() {
    python3 -c 'import sys, zlib; d = open(sys.argv[1], "rb").read(); print("bytes %d crc32 %08x" % (len(d), zlib.crc32(d)))' "$1"
}

setup_bridge_namespace
NIC_ARGS=() CHECKS=(--expect "Nimb initialising devices...ok") MON=()
{
    echo '#!nimb'
    for i in "${!NICS[@]}"; do
        model=${NICS[$i]%%:*} name=${NICS[$i]#*:}
        tap=$TAP$i
        ip -n "$NS" tuntap add dev "$tap" mode tap
        ip -n "$NS" link set "$tap" master br0
        ip -n "$NS" link set "$tap" up
        NIC_ARGS+=(-netdev "tap,id=n$i,ifname=$tap,script=no,downscript=no"
            -device "$model,netdev=n$i,mac=52:54:00:12:34:5$i,romfile=")
        # Files of their own per adapter: each fetch is checked by its
        # contents.
        head -c $((300001 + i)) /dev/urandom >"$WORK/tftp/small$i.dat"
        # Many laps of a 16-descriptor ring.
        head -c $((16 * 1024 * 1024 + 12345 + i)) /dev/urandom >"$WORK/www/big$i.dat"
        head -c $((3 * 1024 * 1024 + i)) /dev/urandom >"$WORK/www/again$i.dat"
        CHECKS+=(--expect "using $name on 0000:00:"
            --expect "uefitest: fetched tftp://192.0.2.1/small$i.dat status 0x0000000000000000 $(size_crc "$WORK/tftp/small$i.dat") positions in order"
            --expect "uefitest: fetched http://192.0.2.1/big$i.dat status 0x0000000000000000 $(size_crc "$WORK/www/big$i.dat") positions in order"
            --expect "uefitest: fetched http://192.0.2.1/again$i.dat status 0x0000000000000000 $(size_crc "$WORK/www/again$i.dat") positions in order"
            --expect "link $i wait failed while down"
            --expect "link $i back up")
        MON+=(--monitor-at "Taking link $i down" "set_link n$i off"
            --monitor-at "Bringing link $i back" "set_link n$i on")
        cat <<SCRIPT
ifstat net$i
$([ "$i" -eq 0 ] || echo "ifconf net$i || goto failed")
chain tftp://192.0.2.1/uefitest.efi tftp://192.0.2.1/small$i.dat || goto failed
chain tftp://192.0.2.1/uefitest.efi http://192.0.2.1/big$i.dat || goto failed
ifclose net$i
ifopen net$i
ifconf net$i || goto failed
chain tftp://192.0.2.1/uefitest.efi http://192.0.2.1/again$i.dat || goto failed
echo Taking link $i down
sleep 2
iflinkwait --timeout 2000 net$i && echo link $i wrongly up || echo link $i wait failed while down
ifstat net$i
echo Bringing link $i back
iflinkwait --timeout 20000 net$i && echo link $i back up || echo link $i never came back
ifstat net$i
ifclose net$i
SCRIPT
    done
    cat <<'SCRIPT'
echo adapter test finished
exit 0
:failed
echo adapter test failed
exit 1
SCRIPT
} >"$WORK/tftp/boot.nimb"
chmod 644 "$WORK/tftp/"* "$WORK/www/"*
CHECKS+=(--expect "adapter test finished")

start_nginx "    access_log $WORK/nginx/access.log;" ""
start_dnsmasq br0 --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,1h \
    --enable-tftp --tftp-root="$WORK/tftp" --dhcp-boot=boot.nimb

KEYS=(--key-at "Press Ctrl-B" " " --key-at "Network boot options for" '\r')
rc=0
"$HERE/run_efi_test.sh" --emu "$EMU" --efi "$EFI" --timeout "$TIMEOUT" --boot --netns "$NS" \
    "${KEYS[@]}" "${MON[@]}" "${CHECKS[@]}" --stop-at "adapter test f" -- "${NIC_ARGS[@]}" || rc=$?
if [ "$rc" -ne 0 ] && [ -f "$WORK/dnsmasq.log" ]; then
    echo "---- dnsmasq log ----"
    tail -n 30 "$WORK/dnsmasq.log"
fi
exit "$rc"
