#!/bin/bash
# Two boots of the product over HTTP, each from a fresh start of the
# emulator: the TCP source port of each boot's first SYN is taken from a
# capture on the bridge, and the two must differ (a port that repeats on
# every boot meets the server's half-open connection of the boot before).
# Run as root.
#
# usage: ephemeral_ports.sh --emu DIR --efi nimb.efi --app hello.efi [--timeout SECS]
set -euo pipefail

HERE=$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")
EMU='' EFI='' APP='' TIMEOUT=120
while [ $# -gt 0 ]; do
    case $1 in
        --emu) EMU=${2:?}; shift 2 ;;
        --efi) EFI=${2:?}; shift 2 ;;
        --app) APP=${2:?}; shift 2 ;;
        --timeout) TIMEOUT=${2:?}; shift 2 ;;
        *) echo "ephemeral_ports.sh: bad argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$EMU" ] && [ -n "$EFI" ] && [ -n "$APP" ] || { echo "ephemeral_ports.sh: missing arguments" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "FAIL: ephemeral_ports.sh needs root (namespaces)"; exit 1; }
. "$HERE/nic_lab.sh"

setup_bridge_namespace
mkdir -p "$WORK/www"
cp "$APP" "$WORK/www/hello.efi"
chmod -R a+rX "$WORK"
start_nginx "    access_log off;" ""
start_dnsmasq br0 --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,1h --dhcp-boot=http://192.0.2.1/hello.efi

NIC=(-netdev "tap,id=n0,ifname=$TAP,script=no,downscript=no"
    -device virtio-net-pci,netdev=n0,mac=52:54:00:12:34:56,romfile=)
ports=()
for boot in 1 2; do
    ip netns exec "$NS" tcpdump -Z root -i br0 -nn -U --immediate-mode -w "$WORK/boot$boot.pcap" \
        'tcp dst port 80' 2>"$WORK/tcpdump$boot.err" &
    CAPTURE_PID=$!
    for _ in $(seq 50); do
        grep -q 'listening on' "$WORK/tcpdump$boot.err" && break
        sleep 0.1
    done
    "$HERE/run_efi_test.sh" --emu "$EMU" --efi "$EFI" --timeout "$TIMEOUT" --boot --netns "$NS" \
        --key-at "Press Ctrl-B" " " --key-at "Network boot options for" '\r' \
        --expect "http://192.0.2.1/hello.efi" --stop-at "hello from the reference image" \
        -- "${NIC[@]}" >"$WORK/boot$boot.out" 2>&1 || { cat "$WORK/boot$boot.out"; fail "boot $boot failed"; }
    sleep 0.5
    stop_pid "$CAPTURE_PID" INT
    CAPTURE_PID=
    # The first SYN without ACK: "IP 192.0.2.1xx.PORT > 192.0.2.1.80: Flags [S], ..."
    port=$(tcpdump -r "$WORK/boot$boot.pcap" -nn 'tcp[tcpflags] & (tcp-syn|tcp-ack) == tcp-syn' 2>/dev/null |
        sed -n 's/.* IP 192\.0\.2\.[0-9]*\.\([0-9]*\) > 192\.0\.2\.1\.80: .*/\1/p' | head -n 1)
    [ -n "$port" ] || fail "no SYN to the server in boot $boot"
    echo "boot $boot: first SYN from port $port"
    ports+=("$port")
done
[ "${ports[0]}" != "${ports[1]}" ] || fail "both boots used source port ${ports[0]}"
echo "PASS"
