#!/bin/bash
# A Linux kernel started by the product under OVMF reads its initrd through
# our file system: Debian's cloud kernel (an EFI stub, unpacked from its
# package by tools/install-deps.sh) is fetched by TFTP with
# "initrd=initrd.magic" on its command line, beside an initramfs built here
# from busybox-static.  The stub opens initrd.magic on the volume it was
# loaded from, which is the published network device; the initramfs's /init
# prints the kernel's command line and a marker, then powers the machine
# off (a kernel panic ends the emulator at once: -no-reboot, panic=-1).
# It also checks that the adapter was stopped when the kernel took over.
# Run as root.
#
# usage: linux_initrd.sh --emu DIR --efi nimb.efi [--timeout SECS]
set -euo pipefail

HERE=$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")
EMU='' EFI='' TIMEOUT=120
while [ $# -gt 0 ]; do
    case $1 in
        --emu) EMU=${2:?}; shift 2 ;;
        --efi) EFI=${2:?}; shift 2 ;;
        --timeout) TIMEOUT=${2:?}; shift 2 ;;
        *) echo "linux_initrd.sh: bad argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$EMU" ] && [ -n "$EFI" ] || { echo "linux_initrd.sh: missing arguments" >&2; exit 2; }
KERNEL=$(ls /opt/nimb-tools/linux-cloud/boot/vmlinuz-* 2>/dev/null | head -n1) ||
    { echo "linux_initrd.sh: no cloud kernel (tools/install-deps.sh)"; exit 1; }
dpkg-query -W -f='${Status}' busybox-static 2>/dev/null | grep -q 'install ok installed' ||
    { echo "linux_initrd.sh: busybox-static missing (tools/install-deps.sh)"; exit 1; }
APP=$EFI
. "$HERE/nic_lab.sh"

lab_folders
install -m 644 "$KERNEL" "$WORK/tftp/vmlinuz"
# The initramfs from busybox-static.
cat >"$WORK/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
echo "linux init: cmdline $(/bin/busybox cat /proc/cmdline)"
# The kernel has no virtio driver here, so the adapter's device status
# (byte 0x14 of the modern common configuration, at the start of BAR 4) is
# still what the boot firmware left.  Stopped at ExitBootServices, the
# adapter was reset and acknowledged again as after its probe (3: no queues,
# nothing written any more); left running (0xf) it goes on writing received
# frames into memory the kernel has taken over, and the kernel's own use of
# that memory shows as 0x4f (the device found its rings broken).
/bin/busybox mount -t sysfs sys /sys
/bin/busybox mount -t devtmpfs dev /dev
bar=$(/bin/busybox awk 'NR == 5 { print $1 }' /sys/bus/pci/devices/0000:00:01.0/resource)
echo "linux init: adapter status $(/bin/busybox devmem $((bar + 0x14)) 8)"
echo "linux init: marker reached"
/bin/busybox poweroff -f
INIT
python3 "$HERE/make_initramfs.py" "$WORK/tftp/initrd.cpio" /bin/busybox "$WORK/init"
chmod 644 "$WORK/tftp/initrd.cpio"
boot_script <<'SCRIPT'
#!nimb
kernel vmlinuz initrd=initrd.magic console=ttyS0 panic=-1 nimbtest=kernel-args
initrd initrd.cpio
boot
SCRIPT

setup_bridge_namespace
start_dnsmasq br0 --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,1h \
    --enable-tftp --tftp-root="$WORK/tftp" --dhcp-boot=boot.nimb
add_nic n0 "$TAP" virtio-net-pci,netdev=n0,mac=52:54:00:12:34:56,romfile=

"$HERE/run_efi_test.sh" --emu "$EMU" --efi "$EFI" --timeout "$TIMEOUT" --boot --netns "$NS" \
    --key-at "Press Ctrl-B" " " --key-at "Network boot options for" '\r' \
    --expect "EFI stub: Loaded initrd from command line option" \
    --expect "linux init: cmdline vmlinuz initrd=initrd.magic console=ttyS0 panic=-1 nimbtest=kernel-args" \
    --expect "linux init: adapter status 0x03" \
    --stop-at "linux init: marker reached" -- -m 512M -no-reboot "${NIC[@]}"
