#!/bin/bash
# Booting from SAN disks served by real targets in the namespace, under
# OVMF: the GPT disk image of sanboot.sh (an EFI system partition holding
# the test image as \EFI\BOOT\BOOTX64.EFI and a data file) served as an
# iSCSI LUN by tgt or as an AoE slot by vblade.  The test image reports the
# disk's device path (the network device's, then the iSCSI or SATA node),
# reads the data file through the disk's blocks (64 MiB of it over iSCSI,
# checked by size and CRC-32) and finds the boot firmware
# table the session described among the ACPI tables, with its checksum.
# Run as root.
#
#   --case iscsi: tgtd in the foreground on 192.0.2.1:3260 (configured with
#     tgtadm on its own control port), two targets on the same image: one
#     open, booted without credentials, and one with an incoming and an
#     outgoing account, booted with CHAP and mutual CHAP from the settings,
#     then refused once the reverse secret we expect is not the target's.
#   --case aoe: vblade serving shelf 0 slot 1 on the namespace's bridge.
#
# usage: sanboot_net.sh --emu DIR --efi nimb.efi --app uefitest.efi --case iscsi|aoe
set -euo pipefail

HERE=$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")
EMU='' EFI='' APP='' CASE='' TIMEOUT=120
while [ $# -gt 0 ]; do
    case $1 in
        --emu) EMU=${2:?}; shift 2 ;;
        --efi) EFI=${2:?}; shift 2 ;;
        --app) APP=${2:?}; shift 2 ;;
        --case) CASE=${2:?}; shift 2 ;;
        --timeout) TIMEOUT=${2:?}; shift 2 ;;
        *) echo "sanboot_net.sh: bad argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$EMU" ] && [ -n "$EFI" ] && [ -n "$APP" ] && [ -n "$CASE" ] || { echo "sanboot_net.sh: missing arguments" >&2; exit 2; }
case $CASE in iscsi) TOOLS="tgtd tgtadm" ;; aoe) TOOLS=vblade ;; *) echo "sanboot_net.sh: unknown case $CASE" >&2; exit 2 ;; esac
for tool in sgdisk mformat mmd mcopy $TOOLS; do
    command -v "$tool" >/dev/null || { echo "sanboot_net.sh: $tool is missing (tools/install-deps.sh)" >&2; exit 1; }
done

. "$HERE/nic_lab.sh"
SERVER_PID=
trap 'stop_pid "$SERVER_PID" KILL; stop_servers; cleanup' EXIT
lab_folders

# GPT, one EFI system partition from 1 MiB; FAT written at that offset.
# Over iSCSI the data file is 64 MiB, read through the block device.
if [ "$CASE" = iscsi ]; then
    random_file $((64 * 1024 * 1024)) "$WORK/sandata.bin"
    disk=80M
else
    random_file 300001 "$WORK/sandata.bin"
    disk=8M
fi
img=$WORK/disk.img
truncate -s "$disk" "$img"
sgdisk -n 1:2048:0 -t 1:ef00 "$img" >/dev/null
last=$(sgdisk -i 1 "$img" | sed -n 's/^Last sector: \([0-9]*\).*/\1/p')
mformat -i "$img@@1M" -T $((last - 2048 + 1)) -h 16 -s 32 -v SANDISK ::
mmd -i "$img@@1M" ::/EFI ::/EFI/BOOT
mcopy -i "$img@@1M" "$APP" ::/EFI/BOOT/BOOTX64.EFI
mcopy -i "$img@@1M" "$WORK/sandata.bin" ::/SANDATA.BIN

setup_bridge_namespace
MAC=52:54:00:12:34:56
# The device path of the network device: the adapter's PCI path, then its
# MAC node.
NETDEV_DP="/02.01/01.01/MAC(${MAC//:/})"
CHECKS=()
# expect_boot NODE TABLE: one boot of the test image from the disk whose
# own node is NODE, finding the table TABLE.
expect_boot() {
    CHECKS+=(--expect "Registered SAN device 0x80"
        --expect "uefitest: device path $NETDEV_DP/$1/04.01/File(\\EFI\\BOOT\\BOOTX64.EFI)"
        --expect "uefitest: SANDATA.BIN $(size_crc "$WORK/sandata.bin")"
        --expect "uefitest: acpi xsdt checksum ok"
        --expect "uefitest: acpi table $2 oem KORVAL table id Nimb checksum ok"
        --expect "uefitest: acpi KORVAL tables 1."
        --expect "Unregistered SAN device 0x80")
}

if [ "$CASE" = iscsi ]; then
    CP=$(( ($$ % 20000) + 1000 ))
    OPEN=iqn.2026-01.test.nimb:open
    LOCKED=iqn.2026-01.test.nimb:locked
    ip netns exec "$NS" tgtd -f --control-port "$CP" --iscsi portal=192.0.2.1:3260 >"$WORK/tgtd.log" 2>&1 &
    SERVER_PID=$!
    adm() { ip netns exec "$NS" tgtadm -C "$CP" --lld iscsi "$@"; }
    for _ in $(seq 50); do
        adm --mode target --op show >/dev/null 2>&1 && break
        sleep 0.1
    done
    adm --mode target --op new --tid 1 --targetname "$OPEN" || fail "tgtd did not take the target: $(cat "$WORK/tgtd.log")"
    adm --mode target --op new --tid 2 --targetname "$LOCKED"
    for tid in 1 2; do
        adm --mode logicalunit --op new --tid $tid --lun 1 --backing-store "$img"
        adm --mode target --op bind --tid $tid --initiator-address ALL
    done
    adm --mode account --op new --user nimbuser --password nimbsecret1
    adm --mode account --op bind --tid 2 --user nimbuser
    adm --mode account --op new --user nimbtarget --password targetsecret2
    adm --mode account --op bind --tid 2 --user nimbtarget --outgoing

    # tgt's LUN 0 is its controller; the disk is LUN 1.
    boot_script <<SCRIPT
#!nimb
sanboot iscsi:192.0.2.1:::1:$OPEN || echo open boot returned
set username nimbuser
set password nimbsecret1
set reverse-username nimbtarget
set reverse-password targetsecret2
sanboot iscsi:192.0.2.1:::1:$LOCKED || echo chap boot returned
set reverse-password notthetarget3
sanboot iscsi:192.0.2.1:::1:$LOCKED || echo wrong target returned
echo san net test finished
exit 0
SCRIPT
    lun=0001000000000000
    expect_boot "iSCSI($OPEN,$lun,0000,1000)" iBFT
    CHECKS+=(--expect "open boot returned")
    expect_boot "iSCSI($LOCKED,$lun,0000,1000)" iBFT
    # A target that cannot prove the reverse secret is refused (EACCES,
    # the initiator's check of CHAP_R) before its disk is used.
    CHECKS+=(--expect "chap boot returned" --expect "/0260628f)" --expect "wrong target returned")
else
    ip netns exec "$NS" vblade 0 1 br0 "$img" >"$WORK/vblade.log" 2>&1 &
    SERVER_PID=$!
    boot_script <<'SCRIPT'
#!nimb
sanboot aoe:e0.1 || echo aoe boot returned
echo san net test finished
exit 0
SCRIPT
    expect_boot "Sata(0,1,0)" aBFT
    CHECKS+=(--expect "aoe boot returned")
fi
CHECKS+=(--expect "san net test finished")

start_dnsmasq br0 --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,1h \
    --enable-tftp --tftp-root="$WORK/tftp" --dhcp-boot=boot.nimb
add_nic n0 "$TAP" "virtio-net-pci,netdev=n0,mac=$MAC,romfile="

"$LAB_DIR/run_efi_test.sh" --emu "$EMU" --efi "$EFI" --timeout "$TIMEOUT" --boot --netns "$NS" \
    --key-at "Press Ctrl-B" " " --key-at "Network boot options for" '\r' "${CHECKS[@]}" \
    --stop-at "san net test finished" -- "${NIC[@]}" | tee "$WORK/console.txt"
# Only the boots meant to start did (not the one from the target that
# failed its proof), each finding its table; no secret reached the console.
want=1
[ "$CASE" = iscsi ] && want=2
got=$(grep -c "^Booting from SAN device 0x80" "$WORK/console.txt" || true)
[ "$got" -eq "$want" ] || fail "$got boots from the SAN disk, not $want"
got=$(grep -c "uefitest: acpi table .BFT oem KORVAL" "$WORK/console.txt" || true)
[ "$got" -eq "$want" ] || fail "$got boots found their table, not $want"
if grep -q 'secret' "$WORK/console.txt"; then fail "a secret was printed"; fi
echo "sanboot $CASE: ok"
