#!/bin/bash
# nic_http.sh [BUILD_DIR] [EMU_DIR] [ROUNDS] [NIC...]
#
# A 64 MiB HTTP download from nginx on each emulated NIC that Linux also
# drives: nimb.efi under OVMF (booted from the disk, the URI from DHCP, as in
# http_efi.sh) against a Linux guest on the same NIC in the same emulator
# and firmware (Debian's generic kernel started by OVMF, the NIC's driver
# module from the same package, busybox wget writing to /dev/null).  Runs
# alternate, ROUNDS each (default 3); each run is captured on the
# namespace's bridge and timed from the GET to the first sending of the last
# new byte (http_times.py).  Per NIC the medians, the ratio Linux time /
# nimb time (target >= 1.0) and the bytes the server sent twice are printed,
# then a table of all NICs.  The default NICs: virtio-net-pci e1000 e1000e
# rtl8139 pcnet i82557b i82559er vmxnet3.
#
# Offloads: virtio-net is given no guest offloads (checksum, segmentation),
# so both clients see 1514-byte frames with checksums to verify; the other
# NICs offer the guest nothing but receive checksums, which Linux uses and
# nimb does not (the comparison leans towards Linux there).
#
# Root (namespace, TAP, dnsmasq, nginx).  Not a test: timings vary with load.
# The kernel package is unpacked under /opt/nimb-tools/linux-generic on the
# first run.  NIC_HTTP_KEEP=DIR keeps each run's capture and console there.
set -euo pipefail

HERE=$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")
BUILD=$(realpath -- "${1:-$HERE/../build/efi}")
EMU=$(realpath -- "${2:-$HERE/../build/emu}")
ROUNDS=${3:-3}
shift $(($# < 3 ? $# : 3))
NICS=("$@")
[ ${#NICS[@]} -gt 0 ] || NICS=(virtio-net-pci e1000 e1000e rtl8139 pcnet i82557b i82559er vmxnet3)
RUN=$HERE/../tests/qemu/run_efi_test.sh
NIMB=$BUILD/nimb.efi
HELLO=$BUILD/tests/efi/hello.efi
MIB=64
for f in "$NIMB" "$HELLO"; do
	[ -f "$f" ] || { echo "missing $f (cmake --build --preset efi)" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "nic_http.sh: needs root" >&2; exit 2; }
[ -x /bin/busybox ] && dpkg-query -W -f='${Status}' busybox-static 2>/dev/null | grep -q 'install ok installed' ||
	{ echo "nic_http.sh: busybox-static missing (tools/install-deps.sh)" >&2; exit 2; }

# The generic kernel (the cloud kernel has only the virtio and vmxnet3
# drivers): vmlinuz and the network driver modules, unpacked, never
# installed.
KDIR=/opt/nimb-tools/linux-generic
if ! ls "$KDIR"/boot/vmlinuz-* "$KDIR"/modules/drivers/virtio >/dev/null 2>&1; then
	pkg=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n1)
	[ -n "$pkg" ] || { echo "nic_http.sh: no generic kernel package" >&2; exit 2; }
	tmp=$(mktemp -d)
	(cd "$tmp" && apt-get download "$pkg" >/dev/null 2>&1) || { echo "nic_http.sh: cannot download $pkg" >&2; exit 2; }
	dpkg-deb --fsys-tarfile "$tmp"/"$pkg"_*.deb | tar -x -C "$tmp" ./boot ./lib/modules
	mkdir -p "$KDIR/boot" "$KDIR/modules"
	cp "$tmp"/boot/vmlinuz-* "$KDIR/boot/"
	for m in drivers/net drivers/virtio net/core; do
		mkdir -p "$KDIR/modules/$m"
		cp -r "$tmp"/lib/modules/*/kernel/$m/. "$KDIR/modules/$m/"
	done
	rm -rf "$tmp"
fi
KERNEL=$(ls "$KDIR"/boot/vmlinuz-* | head -n1)

# Namespace, work folder, stop_pid, fail, start_dnsmasq, removal on exit;
# the file served at $URI.
. "$HERE/efi_lib.sh"
start_dnsmasq br0 --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,1h --dhcp-boot="$URI"

# The module of each NIC's Linux driver.
linux_module() {
	case $1 in
	virtio-net-pci) echo virtio_net virtio_pci ;;
	e1000) echo e1000 ;;
	e1000e) echo e1000e ;;
	rtl8139) echo 8139cp 8139too ;;
	pcnet) echo pcnet32 ;;
	i8255*) echo e100 ;;
	vmxnet3) echo vmxnet3 ;;
	*) return 1 ;;
	esac
}

# initramfs NIC: the guest's initramfs for NIC with its modules in load
# order (each after what it depends on), in $WORK/linux-NIC.cpio.
initramfs() {
	local nic=$1 mods
	mods=$(linux_module "$nic") || fail "no Linux driver known for $nic"
	cat >"$WORK/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
for m in $(cat /modules.order); do insmod /lib/modules/$m.ko 2>/dev/null; done
dev=
for i in $(seq 100); do
	for d in /sys/class/net/*; do [ "${d##*/}" = lo ] || dev=${d##*/}; done
	[ -n "$dev" ] && break
	sleep 0.1
done
ifconfig "$dev" 192.0.2.2 netmask 255.255.255.0 up
for i in $(seq 100); do
	[ "$(cat /sys/class/net/$dev/carrier 2>/dev/null)" = 1 ] && break
	sleep 0.1
done
echo "linux guest: $dev up"
if wget -q -O /dev/null http://192.0.2.1/big.efi; then echo "linux fetch: done"; else echo "linux fetch: failed"; fi
poweroff -f
INIT
	python3 - "$KDIR/modules" $mods >"$WORK/modules.list" <<'PY'
import os, sys
root, wanted = sys.argv[1], sys.argv[2:]
paths = {}
for d, _, files in os.walk(root):
    for f in files:
        if f.endswith('.ko'):
            paths[f[:-3].replace('-', '_')] = os.path.join(d, f)
order = []
def add(name):
    name = name.replace('-', '_')
    if name in order or name not in paths:
        return
    info = open(paths[name], 'rb').read()
    at = info.find(b'depends=')
    deps = info[at + 8:info.index(b'\0', at)].decode().split(',') if at >= 0 else []
    for dep in deps:
        if dep:
            add(dep)
    order.append(name)
for w in wanted:
    add(w)
for name in order:
    print(name, paths[name])
PY
	local extra=() name path
	: >"$WORK/modules.order"
	while read -r name path; do
		echo "$name" >>"$WORK/modules.order"
		extra+=("$path:lib/modules/$name.ko")
	done <"$WORK/modules.list"
	extra+=("$WORK/modules.order:modules.order")
	python3 "$HERE/../tests/qemu/make_initramfs.py" "$WORK/linux-$nic.cpio" /bin/busybox "$WORK/init" "${extra[@]}"
}

# measure WHO NIC: one boot with a capture; RESULT is its http_times.  Not
# in a subshell, so that a failure still stops the capture.
measure() {
	local who=$1 nic=$2 dev args
	dev="$nic,netdev=n0,mac=52:54:00:12:34:56,addr=0x3,romfile="
	[ "$nic" != virtio-net-pci ] ||
		dev+=",guest_csum=off,guest_tso4=off,guest_tso6=off,guest_ecn=off,guest_ufo=off"
	ip netns exec "$NS" tcpdump -Z root -i br0 -nn -s 128 -B 16384 -U --immediate-mode \
		-w "$WORK/$who.pcap" tcp port 80 2>"$WORK/tcpdump.err" &
	CAPTURE_PID=$!
	for _ in $(seq 50); do
		grep -q 'listening on' "$WORK/tcpdump.err" && break
		sleep 0.1
	done
	if [ "$who" = linux ]; then
		# OVMF starts the kernel given to the emulator before any boot option.
		args=(--efi "$HELLO" --boot --stop-at "linux fetch: " --expect "linux fetch: done" --
			-kernel "$KERNEL" -initrd "$WORK/linux-$nic.cpio" -append "console=ttyS0 panic=-1 quiet")
	else
		args=(--efi "$NIMB" --boot --key-at "Press Ctrl-B" " " --key-at "Network boot options for" '\r'
			--expect "big.efi : $((MIB * 1024 * 1024)) bytes" --stop-at "hello from the reference image" --)
	fi
	"$RUN" --emu "$EMU" --timeout 400 --netns "$NS" "${args[@]}" \
		-netdev "tap,id=n0,ifname=$TAP,script=no,downscript=no" -device "$dev" >"$WORK/$who.out" 2>&1 ||
		{ cat "$WORK/$who.out" >&2; echo "nic_http.sh: the $who run on $nic failed" >&2; exit 1; }
	sleep 1
	stop_pid "$CAPTURE_PID" INT
	CAPTURE_PID=
	if [ -n "${NIC_HTTP_KEEP:-}" ]; then
		mkdir -p "$NIC_HTTP_KEEP"
		cp "$WORK/$who.pcap" "$NIC_HTTP_KEEP/$nic-$who-$round.pcap"
		cp "$WORK/$who.out" "$NIC_HTTP_KEEP/$nic-$who-$round.out"
	fi
	RESULT=$(python3 "$HERE/http_times.py" "$WORK/$who.pcap") || fail "$who on $nic: no HTTP transfer in the capture"
}

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
report() {
	local who=$1 get syn bytes segs largest win retrans mss again
	read -r get syn bytes segs largest win retrans mss again <<<"$2"
	[ "$bytes" -ge $((MIB * 1024 * 1024)) ] || fail "$who: only $bytes bytes in the capture"
	printf '  round %d: %-6s GET->last %7.2f s  %5.1f MiB/s  %d sends, %d again (%d bytes)\n' \
		"$round" "$who" "$get" "$(awk -v m="$MIB" -v t="$get" 'BEGIN { print m / t }')" \
		"$segs" "$retrans" "$again"
}

TABLE=()
for nic in "${NICS[@]}"; do
	echo "=== $nic"
	initramfs "$nic"
	linux_get=() nimb_get=() linux_again=() nimb_again=()
	for ((round = 1; round <= ROUNDS; round++)); do
		measure linux "$nic"
		l=$RESULT
		measure nimb "$nic"
		n=$RESULT
		report linux "$l"
		report nimb "$n"
		read -r g _ _ _ _ _ _ _ a <<<"$l"
		linux_get+=("$g") linux_again+=("$a")
		read -r g _ _ _ _ _ _ _ a <<<"$n"
		nimb_get+=("$g") nimb_again+=("$a")
	done
	lg=$(median "${linux_get[@]}") ng=$(median "${nimb_get[@]}")
	la=$(median "${linux_again[@]}") na=$(median "${nimb_again[@]}")
	ratio=$(awk -v a="$lg" -v b="$ng" 'BEGIN { printf "%.2f", a / b }')
	printf '  median: Linux %.2f s, nimb %.2f s, ratio Linux/nimb %s; bytes sent twice: Linux %d, nimb %d\n' \
		"$lg" "$ng" "$ratio" "$la" "$na"
	TABLE+=("$(printf '| %s | %.1f | %.1f | %s | %d | %d |' "$nic" \
		"$(awk -v t="$lg" -v m="$MIB" 'BEGIN { print m / t }')" \
		"$(awk -v t="$ng" -v m="$MIB" 'BEGIN { print m / t }')" "$ratio" "$la" "$na")")
done
echo
echo "| NIC | Linux MiB/s | nimb MiB/s | ratio | Linux bytes again | nimb bytes again |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${TABLE[@]}"
