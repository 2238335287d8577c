#!/bin/bash
# The iBFT as an operating system sees it: the product hooks an iSCSI disk
# served by tgt (with CHAP and mutual CHAP), then starts Debian's cloud
# kernel with a busybox initramfs built here, whose /init dumps
# /sys/firmware/acpi/tables/iBFT to the console in hexadecimal.  The table
# is read by tests/net_san/tables.py and checked against the configuration:
# initiator and target names, the NIC's address (a fixed DHCP lease), its
# gateway and DHCP server, the target's address, port and LUN, and the CHAP
# type with both names and secrets.  The kernel's own iBFT driver, loaded
# by /init from the same kernel package's modules, then shows the session
# in its sysfs view, and the test reads initiator, NIC and target there.
# An AoE disk served by vblade is hooked beside it: the guest dumps the
# aBFT too, read by tables.py (shelf, slot, the NIC's MAC).  Run as root.
#
# usage: linux_ibft.sh --emu DIR --efi nimb.efi [--timeout SECS]
set -euo pipefail

HERE=$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")
EMU='' EFI='' TIMEOUT=120
while [ $# -gt 0 ]; do
    case $1 in
        --emu) EMU=${2:?}; shift 2 ;;
        --efi) EFI=${2:?}; shift 2 ;;
        --timeout) TIMEOUT=${2:?}; shift 2 ;;
        *) echo "linux_ibft.sh: bad argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$EMU" ] && [ -n "$EFI" ] || { echo "linux_ibft.sh: missing arguments" >&2; exit 2; }
KERNEL=$(ls /opt/nimb-tools/linux-cloud/boot/vmlinuz-* 2>/dev/null | head -n1) ||
    { echo "linux_ibft.sh: no cloud kernel (tools/install-deps.sh)"; exit 1; }
MODULES=$(dirname "$(dirname "$KERNEL")")/modules
for module in iscsi_boot_sysfs iscsi_ibft; do
    [ -r "$MODULES/$module.ko" ] || { echo "linux_ibft.sh: $module.ko missing (tools/install-deps.sh)"; exit 1; }
done
dpkg-query -W -f='${Status}' busybox-static 2>/dev/null | grep -q 'install ok installed' ||
    { echo "linux_ibft.sh: busybox-static missing (tools/install-deps.sh)"; exit 1; }
for tool in tgtd tgtadm vblade; do
    command -v "$tool" >/dev/null || { echo "linux_ibft.sh: $tool is missing (tools/install-deps.sh)" >&2; exit 1; }
done
APP=$EFI
. "$HERE/nic_lab.sh"
TGTD_PID= VBLADE_PID=
trap 'stop_pid "$TGTD_PID" KILL; stop_pid "$VBLADE_PID"; stop_servers; cleanup' EXIT

lab_folders
install -m 644 "$KERNEL" "$WORK/tftp/vmlinuz"
cat >"$WORK/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sysfs /sys
if [ -r /sys/firmware/acpi/tables/iBFT ]; then
    /bin/busybox od -An -v -tx1 /sys/firmware/acpi/tables/iBFT | while read -r line; do echo "ibft: $line"; done
else
    echo "linux init: no iBFT"
fi
if [ -r /sys/firmware/acpi/tables/aBFT ]; then
    /bin/busybox od -An -v -tx1 /sys/firmware/acpi/tables/aBFT | while read -r line; do echo "abft: $line"; done
else
    echo "linux init: no aBFT"
fi
# The kernel's driver: its view of the table, one attribute a line.
/bin/busybox insmod /iscsi_boot_sysfs.ko && /bin/busybox insmod /iscsi_ibft.ko || echo "linux init: iscsi_ibft not loaded"
for f in /sys/firmware/ibft/*/*; do
    [ -f "$f" ] && echo "ibft-sysfs: ${f#/sys/firmware/ibft/}=$(/bin/busybox cat "$f" 2>/dev/null)"
done
echo "linux init: marker reached"
/bin/busybox poweroff -f
INIT
python3 "$HERE/make_initramfs.py" "$WORK/tftp/initrd.cpio" /bin/busybox "$WORK/init" \
    "$MODULES/iscsi_boot_sysfs.ko" "$MODULES/iscsi_ibft.ko"
chmod 644 "$WORK/tftp/initrd.cpio"

IQN=iqn.2026-01.test.nimb:disk
INITIATOR=iqn.2026-01.test.nimb:guest
MAC=52:54:00:12:34:56
LEASE=192.0.2.123
boot_script <<SCRIPT
#!nimb
set initiator-iqn $INITIATOR
set username nimbuser
set password nimbsecret1
set reverse-username nimbtarget
set reverse-password targetsecret2
sanhook iscsi:192.0.2.1:::1:$IQN || goto failed
sanhook --drive 0x81 aoe:e3.1 || goto failed
kernel vmlinuz initrd=initrd.magic console=ttyS0 panic=-1 || goto failed
initrd initrd.cpio || goto failed
boot
:failed
echo linux init: marker reached after a failure
SCRIPT

setup_bridge_namespace
truncate -s 8M "$WORK/disk.img" "$WORK/aoe.img"
ip netns exec "$NS" vblade 3 1 br0 "$WORK/aoe.img" >"$WORK/vblade.log" 2>&1 &
VBLADE_PID=$!
CP=$(( ($$ % 20000) + 1000 ))
ip netns exec "$NS" tgtd -f --control-port "$CP" --iscsi portal=192.0.2.1:3260 >"$WORK/tgtd.log" 2>&1 &
TGTD_PID=$!
adm() { ip netns exec "$NS" tgtadm -C "$CP" --lld iscsi "$@"; }
for _ in $(seq 50); do
    adm --mode target --op show >/dev/null 2>&1 && break
    sleep 0.1
done
adm --mode target --op new --tid 1 --targetname "$IQN" || fail "tgtd did not take the target: $(cat "$WORK/tgtd.log")"
adm --mode logicalunit --op new --tid 1 --lun 1 --backing-store "$WORK/disk.img"
adm --mode target --op bind --tid 1 --initiator-address ALL
adm --mode account --op new --user nimbuser --password nimbsecret1
adm --mode account --op bind --tid 1 --user nimbuser
adm --mode account --op new --user nimbtarget --password targetsecret2
adm --mode account --op bind --tid 1 --user nimbtarget --outgoing

start_dnsmasq br0 --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,1h \
    --dhcp-host="$MAC,$LEASE" --enable-tftp --tftp-root="$WORK/tftp" --dhcp-boot=boot.nimb
add_nic n0 "$TAP" "virtio-net-pci,netdev=n0,mac=$MAC,romfile="

"$HERE/run_efi_test.sh" --emu "$EMU" --efi "$EFI" --timeout "$TIMEOUT" --boot --netns "$NS" \
    --key-at "Press Ctrl-B" " " --key-at "Network boot options for" '\r' \
    --expect "Registered SAN device 0x80" --expect "Registered SAN device 0x81" --expect "ibft: " --expect "abft: " \
    --stop-at "linux init: marker reached" -- -m 512M -no-reboot "${NIC[@]}" | tee "$WORK/console.txt"

sed -n 's/^ibft: //p' "$WORK/console.txt" | tr -d ' \r\n' >"$WORK/ibft.hex"
[ -s "$WORK/ibft.hex" ] || fail "the guest found no iBFT"
python3 "$HERE/../net_san/tables.py" ibft "$WORK/ibft.hex" initiator="$INITIATOR" target="$IQN" \
    target-ip=192.0.2.1 port=3260 lun=0001000000000000 nic-ip="$LEASE" prefix=24 origin=3 mac="$MAC" \
    gateway=192.0.2.1 dhcp-server=192.0.2.1 \
    chap=2 chap-name=nimbuser chap-secret=nimbsecret1 rchap-name=nimbtarget rchap-secret=targetsecret2 ||
    fail "the iBFT the guest found did not describe the session"
sed -n 's/^abft: //p' "$WORK/console.txt" | tr -d ' \r\n' >"$WORK/abft.hex"
[ -s "$WORK/abft.hex" ] || fail "the guest found no aBFT"
python3 "$HERE/../net_san/tables.py" abft "$WORK/abft.hex" shelf=3 slot=1 mac="$MAC" ||
    fail "the aBFT the guest found did not describe the AoE disk"

# What the kernel's driver made of it.
tr -d '\r' <"$WORK/console.txt" | sed -n 's/^ibft-sysfs: //p' >"$WORK/sysfs.txt"
missing=0
# Flags 3: the block is valid and the firmware booted from it; the LUN as
# the driver prints it, each of the eight bytes in "%x" (LUN 1).
for line in "initiator/flags=3" "ethernet0/flags=3" "target0/flags=3" "target0/lun=01000000" \
        "initiator/initiator-name=$INITIATOR" "ethernet0/mac=$MAC" "ethernet0/ip-addr=$LEASE" \
        "ethernet0/prefix-len=24" "ethernet0/origin=3" "ethernet0/gateway=192.0.2.1" "ethernet0/dhcp=192.0.2.1" \
        "target0/target-name=$IQN" "target0/ip-addr=192.0.2.1" "target0/port=3260" "target0/chap-type=2" \
        "target0/chap-name=nimbuser" "target0/chap-secret=nimbsecret1" \
        "target0/rev-chap-name=nimbtarget" "target0/rev-chap-name-secret=targetsecret2"; do
    grep -qxF -- "$line" "$WORK/sysfs.txt" || { echo "FAIL: the kernel's iBFT view lacks: $line"; missing=1; }
done
[ "$missing" -eq 0 ] || { cat "$WORK/sysfs.txt"; fail "the kernel's iBFT driver did not show the session"; }
echo "linux ibft: ok"
