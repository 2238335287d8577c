#!/bin/bash
# Network boot of the product under OVMF: a namespace with a bridge and a
# TAP for the emulator's virtio NIC, dnsmasq (DHCP and TFTP) on the bridge,
# the product started from the ESP.  Run as root.
#
# usage: netboot.sh --emu DIR --efi nimb.efi --app uefitest.efi --case CASE
#                   [--hello hello.efi] [--timeout SECS] [-- run_efi_test.sh arguments...]
# CASE: name    the boot file is a bare name ("uefitest.efi")
#       uri     the boot file is a full tftp:// URI; a second adapter,
#               whose DHCP names hello.efi (--hello), is booted from
#               inside the application by the firmware's LoadImage
#               through its Load File
#       script  the boot file is a script that echoes a line and chains the
#               test application with a URI on its command line
#       nodhcp  no DHCP server: every device fails, back to the firmware
#       ipv6    no IPv4 server: router advertisements and DHCPv6 from
#               dnsmasq name http://[2001:db8::1]/uefitest.efi, served by
#               nginx; the machine's UUID (the DHCPv6 client's identity)
#               comes from the firmware's SMBIOS tables
#       pxe     the firmware's own PXE client starts the product from the
#               TFTP server, which also holds "autoexec.nimb": the script
#               is fetched beside the product and registered as an image
#       pxe2    the same with a second adapter ahead of the boot one on
#               the bus: the firmware's DHCP packet is the boot adapter's
#               "dhcp" block before the product asks for an address, and
#               the automatic boot, typed at the command line, tries the
#               boot adapter only (the other never sends DHCP)
#       nulls   a second adapter boots a resident driver that keeps its PXE
#               base code open; the application, booting it again through
#               its Load File, calls what the system had to leave there
# Each case types past the Ctrl-B prompt and chooses the menu's first item;
# each ends when the product has returned to the firmware's boot manager.
set -euo pipefail

HERE=$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")
EMU='' EFI='' APP='' HELLO='' CASE='' TIMEOUT=240
while [ $# -gt 0 ]; do
    case $1 in
        --emu) EMU=${2:?}; shift 2 ;;
        --efi) EFI=${2:?}; shift 2 ;;
        --app) APP=${2:?}; shift 2 ;;
        --hello) HELLO=${2:?}; shift 2 ;;
        --case) CASE=${2:?}; shift 2 ;;
        --timeout) TIMEOUT=${2:?}; shift 2 ;;
        --) shift; break ;;
        *) echo "netboot.sh: bad argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$EMU" ] && [ -n "$EFI" ] && [ -n "$APP" ] && [ -n "$CASE" ] || { echo "netboot.sh: missing arguments" >&2; exit 2; }
. "$HERE/nic_lab.sh"

lab_folders
random_file 150000 "$WORK/tftp/uefitest.dat"
random_file 70001 "$WORK/tftp/second.dat"
printf '%s\n' '#!nimb' 'echo Script boot file running' 'imgfetch second.dat initrd.img' \
    'chain uefitest.efi tftp://192.0.2.1/second.dat' >"$WORK/tftp/boot.nimb"
chmod 644 "$WORK/tftp/boot.nimb"

setup_bridge_namespace
# A UDP echo server on 192.0.2.1 port 7777 for the application's round
# trip through the PXE base code, stopped by PID before the namespace goes.
ECHO_PID=
trap 'stop_pid "$ECHO_PID"; stop_pid "$NGINX_PID"; stop_servers; cleanup' EXIT
ip netns exec "$NS" python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.0.2.1", 7777))
while True:
    data, peer = s.recvfrom(2048)
    s.sendto(data, peer)
' &
ECHO_PID=$!
# dnsmasq's DHCP range and TFTP root for every case.
serve() { start_dnsmasq br0 --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,1h \
    --enable-tftp --tftp-root="$WORK/tftp" "$@"; }

NIC=(-netdev tap,id=n0,ifname=$TAP,script=no,downscript=no
    -device virtio-net-pci,netdev=n0,mac=52:54:00:12:34:56,romfile=)
APP_CHECKS=(--expect "Nimb initialising devices...ok" --expect "uefitest: started"
    --expect "/MAC(525400123456)/File(uefitest.efi)"
    --expect "uefitest: protocols file-system=yes pxe-base-code=yes download=yes"
    --expect "uefitest: volume label Nimb read-only"
    --expect "uefitest: UEFITEST.EFI info ok size $(stat -c %s "$APP") read $(stat -c %s "$APP") whole"
    --expect "uefitest: snp mac=525400123456 mtu=1500 header=14 state=2"
    --expect "uefitest: snp oversized transmit 0x8000000000000002"
    --expect "uefitest: snp arp reply received transmit completed"
    --expect "uefitest: snp statistics 0x0000000000000000 size 208 totals add up sent some received some reset 0x0000000000000000 then 0x0000000000000000 tx-good 0 untouched past the table yes"
    --expect "uefitest: snp mcast 224.129.2.3 0x0000000000000000 01005e010203 ff02::1:ff12:3456 0x0000000000000000 3333ff123456"
    --expect "uefitest: undi !PXE checksum ok"
    --expect "uefitest: undi commands ok, arp reply received"
    --expect "uefitest: snp restarted 0x0000000000000000 0x0000000000000000"
    --expect "uefitest: abort after finish 0x8000000000000002"
    --expect "uefitest: done")
# What the PXE base code answers after an IPv4 boot: the DHCP state, TFTP
# through Mtftp, a UDP round trip; the setters read back from the mode (a
# filter of the station address alone still lets the echo's reply in), and
# Dhcp, which leases again and refreshes the mask a setter changed.
APP_CHECKS4=("${APP_CHECKS[@]}"
    --expect "uefitest: pxe started=1 dhcp-ack=1 ip=192.0.2."
    --expect "uefitest: short info buffer 0x8000000000000005 size 1472"
    --expect "uefitest: mtftp uefitest.dat status 0x0000000000000000 $(size_crc "$WORK/tftp/uefitest.dat")"
    --expect "uefitest: mtftp into 1000 bytes 0x8000000000000005"
    --expect "uefitest: udp echo ok"
    --expect "uefitest: pxe set parameters 0x0000000000000000 auto-arp=0 send-guid=1 ttl=7 tos=16 callbacks=0"
    --expect "uefitest: pxe set station 0x0000000000000000 mask=255.255.255.128 ip=192.0.2.1"
    --expect "uefitest: pxe set filter 0x0000000000000000 filters=1 echo through filter ok"
    --expect "uefitest: pxe set packets 0x0000000000000000 proxy-offer=1 copied dhcp-ack=1"
    --expect "uefitest: pxe dhcp 0x0000000000000000 mask=255.255.255.0 file=")
KEYS=(--key-at "Press Ctrl-B" " " --key-at "Network boot options for" '\r')
BOOT_ARGS=(--boot)

case $CASE in
name)
    serve --dhcp-boot=uefitest.efi
    # The application's Mtftp with an "http" URI as the file name.
    cp -p "$WORK/tftp/uefitest.dat" "$WORK/www/"
    start_nginx "access_log $WORK/nginx/access.log;" ""
    CHECKS=("${APP_CHECKS4[@]}" --expect "Filename: uefitest.efi"
        --expect "uefitest: mtftp http://192.0.2.1/uefitest.dat status 0x0000000000000000 $(size_crc "$WORK/www/uefitest.dat")" --expect "uefitest.efi : $(stat -c %s "$APP") bytes [EFI]"
        --expect "uefitest: root lists uefitest.efi(ro)"
        --expect "headers 0 at 4 KiB boundaries"
        --expect 'uefitest: load options "uefitest.efi" size 26'
        --expect "uefitest: fetched uefitest.dat status 0x0000000000000000 $(size_crc "$WORK/tftp/uefitest.dat") positions in order") ;;
uri)
    [ -n "$HELLO" ] || { echo "netboot.sh: the uri case needs --hello" >&2; exit 2; }
    install -m 644 "$HELLO" "$WORK/tftp/hello.efi"
    serve --dhcp-host=52:54:00:12:34:58,set:second --dhcp-boot=tag:second,hello.efi \
        --dhcp-boot=tag:!second,tftp://192.0.2.1/uefitest.efi
    ip -n "$NS" tuntap add dev "${TAP}b" mode tap
    ip -n "$NS" link set "${TAP}b" master br0
    ip -n "$NS" link set "${TAP}b" up
    NIC+=(-netdev "tap,id=n1,ifname=${TAP}b,script=no,downscript=no"
        -device virtio-net-pci,netdev=n1,mac=52:54:00:12:34:58,romfile=)
    CHECKS=("${APP_CHECKS4[@]}" --expect "Filename: tftp://192.0.2.1/uefitest.efi" --expect "uefitest.efi : $(stat -c %s "$APP") bytes [EFI]"
        --expect "uefitest: pxe dhcp 0x0000000000000000 mask=255.255.255.0 file=tftp://192.0.2.1/uefitest.efi ip=192.0.2.1"
        --expect "uefitest: load file through/02.01/01.01/MAC(525400123458)"
        --expect 'uefitest: load options "uefitest.efi" size 26'
        --expect "uefitest: fetched uefitest.dat status 0x0000000000000000 $(size_crc "$WORK/tftp/uefitest.dat") positions in order") ;;
script)
    serve --dhcp-boot=boot.nimb
    CHECKS=("${APP_CHECKS4[@]}" --expect "Filename: boot.nimb" --expect " bytes [script]" --expect "Script boot file running"
        --expect 'uefitest: load options "uefitest.efi tftp://192.0.2.1/second.dat" size 82'
        --expect "uefitest: root lists second.dat(ro) uefitest.efi(ro)"
        --expect "uefitest: initrd.magic bytes $((124 + $(stat -c %s "$WORK/tftp/second.dat"))) headers 1 at 4 KiB boundaries"
        --expect "uefitest: fetched tftp://192.0.2.1/second.dat status 0x0000000000000000 $(size_crc "$WORK/tftp/second.dat") positions in order") ;;
nodhcp)
    CHECKS=(--expect "No configuration methods succeeded" --expect "Booting failed, exiting Nimb...") ;;
ipv6)
    in_ns sysctl -qw net.ipv6.conf.br0.accept_dad=0 net.ipv6.conf.br0.addr_gen_mode=1 net.ipv6.conf.all.forwarding=1
    ip -n "$NS" addr add fe80::1/64 dev br0 nodad
    ip -n "$NS" addr add 2001:db8::1/64 dev br0 nodad
    cp -p "$WORK/tftp/uefitest.efi" "$WORK/tftp/uefitest.dat" "$WORK/www/"
    NGINX_LISTEN='[2001:db8::1]:80' start_nginx "access_log $WORK/nginx/access.log;" ""
    start_dnsmasq br0 --enable-ra --dhcp-range=2001:db8::100,2001:db8::1ff,64,1h \
        --dhcp-option=option6:bootfile-url,http://[2001:db8::1]/uefitest.efi
    # DHCPv6 identifies the client by the machine's UUID, which the
    # firmware's SMBIOS tables carry.
    NIC+=(-uuid 12345678-9abc-def0-1234-56789abcdef0)
    CHECKS=("${APP_CHECKS[@]}" --expect "Filename: http://[2001:db8::1]/uefitest.efi"
        --expect "uefitest.efi : $(stat -c %s "$APP") bytes [EFI]"
        --expect "uefitest: fetched uefitest.dat status 0x0000000000000000 $(size_crc "$WORK/tftp/uefitest.dat") positions in order") ;;
pxe)
    install -m 644 "$EFI" "$WORK/tftp/nimb.efi"
    printf '%s\n' '#!nimb' 'echo autoexec ran' >"$WORK/tftp/autoexec.nimb"
    chmod 644 "$WORK/tftp/autoexec.nimb"
    # The firmware's client gets the product, the product the test image.
    serve --dhcp-userclass=set:nimb,Nimb --dhcp-boot=tag:nimb,uefitest.efi --dhcp-boot=tag:!nimb,nimb.efi
    NIC[3]=${NIC[3]},bootindex=0
    BOOT_ARGS=()
    CHECKS=(--expect "Nimb initialising devices...ok" --expect "uefitest: started"
        --expect "uefitest: root lists autoexec.nimb(ro) uefitest.efi(ro)"
        --expect "uefitest: pxe started=1 dhcp-ack=1 ip=192.0.2."
        --expect "uefitest: snp arp reply received transmit completed"
        --expect "uefitest: done") ;;
pxe2)
    install -m 644 "$EFI" "$WORK/tftp/nimb.efi"
    printf '%s\n' '#!nimb' 'echo autoexec ran' >"$WORK/tftp/autoexec.nimb"
    chmod 644 "$WORK/tftp/autoexec.nimb"
    serve --dhcp-userclass=set:nimb,Nimb --dhcp-boot=tag:nimb,uefitest.efi --dhcp-boot=tag:!nimb,nimb.efi
    ip -n "$NS" tuntap add dev "${TAP}b" mode tap
    ip -n "$NS" link set "${TAP}b" master br0
    ip -n "$NS" link set "${TAP}b" up
    # net0 is the other adapter (the lower slot), net1 the boot one.
    NIC=(-netdev "tap,id=n1,ifname=${TAP}b,script=no,downscript=no"
        -device virtio-net-pci,netdev=n1,mac=52:54:00:12:34:57,addr=0x3,romfile=
        -netdev "tap,id=n0,ifname=$TAP,script=no,downscript=no"
        -device virtio-net-pci,netdev=n0,mac=52:54:00:12:34:56,addr=0x4,romfile=,bootindex=0)
    BOOT_ARGS=()
    KEYS=(--key-at "Press Ctrl-B" '\x02'
        --key-at "Nimb> " 'show net1.dhcp/filename && show net1.dhcp/ip && imgstat && autoboot\r')
    CHECKS=(--expect "Nimb initialising devices...ok"
        --expect "net1.dhcp/filename:string = nimb.efi"
        --expect "net1.dhcp/ip:ipv4 = 192.0.2."
        --expect "autoexec.nimb : $(stat -c %s "$WORK/tftp/autoexec.nimb") bytes [script]"
        --expect "Configuring (net1 52:54:00:12:34:56)"
        --expect "uefitest: started" --expect "uefitest: pxe started=1 dhcp-ack=1 ip=192.0.2."
        --expect "uefitest: done") ;;
nulls)
    # The second adapter boots holddriver.efi, which keeps that device's
    # PXE base code open and stays resident; the first device's
    # application then boots the second through its Load File and calls
    # what the system had to leave in place.
    printf '%s\n' '#!nimb' 'chain tftp://192.0.2.1/uefitest.efi nulls' >"$WORK/tftp/nulls.nimb"
    install -m 644 "$(dirname "$APP")/holddriver.efi" "$WORK/tftp/holddriver.efi"
    printf '%s\n' '#!nimb' 'chain tftp://192.0.2.1/holddriver.efi' >"$WORK/tftp/hold.nimb"
    chmod 644 "$WORK/tftp/nulls.nimb" "$WORK/tftp/hold.nimb"
    serve --dhcp-host=52:54:00:12:34:58,set:second --dhcp-boot=tag:second,hold.nimb \
        --dhcp-boot=tag:!second,nulls.nimb
    ip -n "$NS" tuntap add dev "${TAP}b" mode tap
    ip -n "$NS" link set "${TAP}b" master br0
    ip -n "$NS" link set "${TAP}b" up
    NIC+=(-netdev "tap,id=n1,ifname=${TAP}b,script=no,downscript=no"
        -device virtio-net-pci,netdev=n1,mac=52:54:00:12:34:58,romfile=)
    CHECKS=(--expect "holddriver: holding pxe"
        --expect "uefitest: left pxe start 0x8000000000000003 dhcp 0x8000000000000003 stop 0x8000000000000003 started=0"
        --expect "uefitest: done") ;;
*) echo "netboot.sh: unknown case $CASE" >&2; exit 2 ;;
esac

# The menu's way out, and the firmware's boot manager taking over again;
# the IPv6 and PXE boots end with the application.
case $CASE in
ipv6|pxe|pxe2|nulls) STOP='uefitest: done' ;;
*)  CHECKS+=(--expect "Continuing BIOS boot order...")
    STOP='BdsDxe: loading Boot0000 "UiApp"' ;;
esac

rc=0
"$HERE/run_efi_test.sh" --emu "$EMU" --efi "$EFI" --timeout "$TIMEOUT" "${BOOT_ARGS[@]}" --netns "$NS" \
    "${KEYS[@]}" "${CHECKS[@]}" --stop-at "$STOP" "$@" -- "${NIC[@]}" | tee "$WORK/console.txt" || rc=$?
if [ "$rc" -eq 0 ] && [ "$CASE" = uri ]; then
    # The second adapter's boot ran inside LoadImage: its DHCP, its boot
    # file and that file's line come between the call and its return.
    tr -d '\r' <"$WORK/console.txt" | sed -n '/uefitest: load file through/,/uefitest: load file returned/p' >"$WORK/loadfile.txt"
    for text in "Configuring (net1 52:54:00:12:34:58)" "Filename: hello.efi" "hello from the reference image" \
            "uefitest: load file returned 0x"; do
        grep -qF -- "$text" "$WORK/loadfile.txt" || { echo "FAIL: not inside LoadImage: $text"; rc=1; }
    done
fi
if [ "$rc" -ne 0 ] && [ -f "$WORK/nginx/access.log" ]; then
    echo "---- nginx log ----"
    cat "$WORK/nginx/access.log"
fi
if [ "$rc" -ne 0 ] && [ -f "$WORK/dnsmasq.log" ]; then
    echo "---- dnsmasq log ----"
    cat "$WORK/dnsmasq.log"
fi
if [ "$rc" -eq 0 ] && [ "$CASE" = pxe2 ]; then
    # The firmware's PXE client and the product's own DHCP used the boot
    # adapter only.
    if grep -q '52:54:00:12:34:57' "$WORK/dnsmasq.log"; then
        echo "FAIL: the adapter the product was not loaded from was tried"
        grep '52:54:00:12:34:57' "$WORK/dnsmasq.log"
        rc=1
    fi
fi
exit "$rc"
