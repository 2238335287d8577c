#!/bin/bash
# Booting from SAN disks served over HTTP by nginx (with ranges), under
# OVMF: the disk is handed to the firmware as a Block I/O device, the
# firmware's own drivers find its FAT volume and the test image on it is
# started from there.  The image reports its device path, reads a data file
# from the volume and lists the system's ACPI tables (the test build of the
# product adds one table model).  Run as root.
#
#   --case disk: a GPT disk image with an EFI system partition: a server
#     that ignores ranges and an image of 1 byte are refused; sanhook, then sanboot of the default
#     \EFI\BOOT\BOOTX64.EFI (the second describe replaces the first's
#     table) and of --filename \tools\app.efi; sanunhook, after which the
#     drive is gone.
#   --case iso: an ISO9660 image made by xorriso with an El Torito EFI boot
#     image, booted the same way from its 2048-byte blocks.
#
# usage: sanboot.sh --emu DIR --efi santest.efi --app uefitest.efi --case disk|iso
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
        *) echo "sanboot.sh: bad argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$EMU" ] && [ -n "$EFI" ] && [ -n "$APP" ] && [ -n "$CASE" ] || { echo "sanboot.sh: missing arguments" >&2; exit 2; }
case $CASE in disk|iso) ;; *) echo "sanboot.sh: unknown case $CASE" >&2; exit 2 ;; esac
for tool in sgdisk mformat mmd mcopy xorriso; do
    command -v "$tool" >/dev/null || { echo "sanboot.sh: $tool is missing (tools/install-deps.sh)" >&2; exit 1; }
done

. "$HERE/nic_lab.sh"
lab_folders

# The files of the volume: the test image as the default boot file and
# under \tools, and a data file the image reads back.
random_file 300001 "$WORK/sandata.bin"
fill_volume() {
    mmd -i "$1" ::/EFI ::/EFI/BOOT ::/tools
    mcopy -i "$1" "$APP" ::/EFI/BOOT/BOOTX64.EFI
    mcopy -i "$1" "$APP" ::/tools/app.efi
    mcopy -i "$1" "$WORK/sandata.bin" ::/SANDATA.BIN
}

if [ "$CASE" = disk ]; then
    # GPT, one EFI system partition from 1 MiB; FAT written at that offset
    # (no loop mount).
    img=$WORK/www/disk.img
    truncate -s 8M "$img"
    sgdisk -n 1:2048:0 -t 1:ef00 "$img" >/dev/null
    last=$(sgdisk -i 1 "$img" | sed -n 's/^Last sector: \([0-9]*\).*/\1/p')
    mformat -i "$img@@1M" -T $((last - 2048 + 1)) -h 16 -s 32 -v SANDISK ::
    fill_volume "$img@@1M"
    mkdir -m 755 "$WORK/www/norange"
    cp "$img" "$WORK/www/norange/disk.img"
    printf 'x' >"$WORK/www/tiny.img"
else
    img=$WORK/www/boot.iso
    mkdir "$WORK/iso"
    truncate -s 4M "$WORK/iso/efiboot.img"
    mformat -i "$WORK/iso/efiboot.img" -T 8192 -h 16 -s 32 -v SANEFI ::
    fill_volume "$WORK/iso/efiboot.img"
    xorriso -as mkisofs -quiet -R -V SANISO -e efiboot.img -no-emul-boot -o "$img" "$WORK/iso"
fi
chmod -R a+rX "$WORK/www"

if [ "$CASE" = disk ]; then
    boot_script <<'SCRIPT'
#!nimb
sanhook --drive 0x81 http://192.0.2.1/norange/disk.img && echo norange hooked || echo norange refused
sanhook --drive 0x81 http://192.0.2.1/tiny.img && echo tiny hooked || echo tiny refused
sanhook http://192.0.2.1/disk.img || goto failed
sanboot --drive 0x80 || echo default boot returned
sanboot --drive 0x80 --filename \tools\app.efi || echo named boot returned
sanunhook --drive 0x80
sanboot --drive 0x80 --no-describe && echo boot after unhook || echo no drive after unhook
echo san disk test finished
exit 0
:failed
echo san disk test failed
exit 1
SCRIPT
    DP="uefitest: device path /Uri(http://192.0.2.1/disk.img)/04.01"
    CHECKS=(--expect "Could not open SAN device: " --expect "norange refused" --expect "tiny refused"
        --expect "Registered SAN device 0x80"
        --expect "$DP/File(\\EFI\\BOOT\\BOOTX64.EFI)"
        --expect "default boot returned"
        --expect "Booting \\tools\\app.efi from SAN device 0x80"
        --expect "$DP/File(\\tools\\app.efi)"
        --expect "named boot returned"
        --expect "Unregistered SAN device 0x80"
        --expect "no drive after unhook"
        --expect "san disk test finished")
    STOP="san disk test f"
else
    boot_script <<'SCRIPT'
#!nimb
sanboot http://192.0.2.1/boot.iso || echo iso boot returned
echo san iso test finished
exit 0
SCRIPT
    CHECKS=(--expect "Registered SAN device 0x80"
        --expect "uefitest: device path /Uri(http://192.0.2.1/boot.iso)/04.02/"
        --expect "iso boot returned"
        --expect "Unregistered SAN device 0x80"
        --expect "san iso test finished")
    STOP="san iso test finished"
fi
# Both: the volume's data file read whole through the disk's blocks, and
# one table of ours, OEM "KORVAL"/"Nimb", with valid checksums.
CHECKS+=(--expect "uefitest: SANDATA.BIN $(size_crc "$WORK/sandata.bin")"
    --expect "uefitest: acpi xsdt checksum ok"
    --expect "uefitest: acpi table NIMT oem KORVAL table id Nimb checksum ok"
    --expect "uefitest: acpi KORVAL tables 1.")

setup_bridge_namespace
start_nginx "$(cat <<CONF
    log_format plain '"\$request" \$status';
    access_log $WORK/nginx/access.log plain;
CONF
)" "$(cat <<CONF
        location /norange/ { max_ranges 0; }
CONF
)"
start_dnsmasq br0 --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,1h \
    --enable-tftp --tftp-root="$WORK/tftp" --dhcp-boot=boot.nimb
add_nic n0 "$TAP" "virtio-net-pci,netdev=n0,mac=52:54:00:12:34:56,romfile="

"$LAB_DIR/run_efi_test.sh" --emu "$EMU" --efi "$EFI" --timeout "$TIMEOUT" --boot --netns "$NS" \
    --key-at "Press Ctrl-B" " " --key-at "Network boot options for" '\r' "${CHECKS[@]}" --stop-at "$STOP" \
    -- "${NIC[@]}"

# The blocks came as ranges; the server without ranges answered whole.
log=$WORK/nginx/access.log
grep -q "\"GET /${img##*/} HTTP/1.1\" 206" "$log" || fail "nginx answered no ranged read of ${img##*/}"
if [ "$CASE" = disk ]; then
    grep -q '"GET /norange/disk.img HTTP/1.1" 200' "$log" || fail "the server without ranges was not asked"
fi
echo "sanboot $CASE: ok"
