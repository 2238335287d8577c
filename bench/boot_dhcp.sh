#!/bin/bash
# boot_dhcp.sh [BUILD_DIR] [EMU_DIR] [ROUNDS]
#
# Time to a DHCP lease under the same emulator and firmware: OVMF's own PXE
# boot of the virtio NIC against nimb.efi started from the disk (keys typed
# past its prompt and menu as soon as they show).  Each run is captured on
# the bridge of a namespace; the times of the first DHCPDISCOVER and of the
# DHCPACK come from the capture, counted from the emulator's start.  Runs
# alternate; the medians and the ratio of the DISCOVER->ACK times are
# printed, and the time from power-on to the lease, where nimb.efi is the
# slower: it starts only after the firmware's own start-up and boot manager,
# its start-up ends with the random-bit generator's first seeding (without
# an RNG device the timer noise source waits for some 400 firmware timer
# events, about 4 s), and the boot menu comes before the DHCP.  So nimb.efi
# runs twice per round, without and with an RNG device (virtio-rng-pci),
# and the time its console shows "initialising devices...ok" is printed.
# Root (namespace, TAP, dnsmasq).  Not a test: timings vary.
set -euo pipefail

HERE=$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")
BUILD=$(realpath -- "${1:-$HERE/../build/efi}")
EMU=$(realpath -- "${2:-$HERE/../build/emu}")
ROUNDS=${3:-3}
RUN=$HERE/../tests/qemu/run_efi_test.sh
NIMB=$BUILD/nimb.efi
HELLO=$BUILD/tests/efi/hello.efi
for f in "$NIMB" "$HELLO"; do
	[ -f "$f" ] || { echo "missing $f (cmake --build --preset efi)" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "boot_dhcp.sh: needs root" >&2; exit 2; }

# Namespace, TAP, work folder, stop_pid, removal on exit; dnsmasq by PID.
. "$HERE/../tests/net/lib.sh" ""
. "$HERE/../tests/net_dhcp/dnsmasq.sh"
trap 'exit 130' INT
trap 'exit 143' TERM

chmod 755 "$WORK"
mkdir -m 755 "$WORK/tftp"
install -m 644 "$HELLO" "$WORK/tftp/hello.efi"

setup_bridge_namespace
start_dnsmasq br0 --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,1h --dhcp-boot=hello.efi \
	--enable-tftp --tftp-root="$WORK/tftp"

NIC=(-netdev tap,id=n0,ifname=$TAP,script=no,downscript=no
	-device virtio-net-pci,netdev=n0,mac=52:54:00:12:34:56,romfile=)

# "DISCOVER ACK" in seconds from T0, from the capture (first of each).
dhcp_times() {
	python3 - "$1" "$2" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
t0 = float(sys.argv[2])
magic = struct.unpack('<I', data[:4])[0]
endian = '<' if magic in (0xa1b2c3d4, 0xa1b23c4d) else '>'
scale = 1e-9 if magic in (0xa1b23c4d, 0x4d3cb2a1) else 1e-6
at, seen = 24, {}
while at + 16 <= len(data):
    sec, frac, incl, _ = struct.unpack(endian + 'IIII', data[at:at + 16])
    frame = data[at + 16:at + 16 + incl]
    at += 16 + incl
    if len(frame) < 42 or frame[12:14] != b'\x08\x00' or frame[23] != 17:
        continue
    ip = 14 + (frame[14] & 15) * 4
    sport, dport = struct.unpack('!HH', frame[ip:ip + 4])
    if {sport, dport} != {67, 68}:
        continue
    dhcp = frame[ip + 8:]
    if len(dhcp) < 240 or dhcp[236:240] != b'\x63\x82\x53\x63':
        continue
    i = 240
    while i + 1 < len(dhcp) and dhcp[i] != 255:
        if dhcp[i] == 0:
            i += 1
            continue
        if dhcp[i] == 53 and i + 2 < len(dhcp):
            seen.setdefault(dhcp[i + 2], sec + frac * scale - t0)
        i += 2 + dhcp[i + 1]
if 1 not in seen or 5 not in seen:
    sys.exit('no DISCOVER/ACK in the capture')
print('%.3f %.3f' % (seen[1], seen[5]))
PY
}

# One boot with a capture: prints "DISCOVER ACK" (and, for nimb.efi, the
# time start-up ended).
measure() {
	local what=$1 t0 args extra=() ok=
	ip netns exec "$NS" tcpdump -i br0 -nn -U --immediate-mode -w "$WORK/$what.pcap" udp port 67 or udp port 68 \
		2>"$WORK/tcpdump.err" &
	CAPTURE_PID=$!
	for _ in $(seq 50); do
		grep -q 'listening on' "$WORK/tcpdump.err" && break
		sleep 0.1
	done
	if [ "$what" = ovmf ]; then
		# No loader on the disk: the firmware's first option is PXEv4.
		args=(--efi "$HELLO")
	else
		args=(--efi "$NIMB" --boot --key-at "Press Ctrl-B" " " --key-at "Network boot options for" '\r'
			--time-to "initialising devices...ok")
		[ "$what" = nimb ] || extra=(-device virtio-rng-pci,romfile=)
	fi
	t0=$(date +%s.%N)
	"$RUN" --emu "$EMU" --timeout 150 --netns "$NS" "${args[@]}" \
		--stop-at "hello from the reference image" -- "${NIC[@]}" "${extra[@]}" >"$WORK/$what.out" 2>&1 ||
		{ cat "$WORK/$what.out" >&2; echo "boot_dhcp.sh: the $what run failed" >&2; exit 1; }
	sleep 1
	stop_pid "$CAPTURE_PID" INT
	CAPTURE_PID=
	[ "$what" = ovmf ] || ok=$(sed -n 's/^time to .*: \([0-9.]*\) s$/\1/p' "$WORK/$what.out")
	echo "$(dhcp_times "$WORK/$what.pcap" "$t0") $ok"
}

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

ovmf_ack=() ovmf_span=() nimb_ack=() nimb_span=() rng_ack=() nimb_ok=() rng_ok=()
for ((i = 1; i <= ROUNDS; i++)); do
	o=$(measure ovmf) || exit 1
	n=$(measure nimb) || exit 1
	r=$(measure nimb-rng) || exit 1
	read -r od oa <<<"$o"
	read -r nd na nk <<<"$n"
	read -r rd ra rk <<<"$r"
	ovmf_ack+=("$oa") nimb_ack+=("$na") rng_ack+=("$ra") nimb_ok+=("$nk") rng_ok+=("$rk")
	ovmf_span+=("$(awk -v a="$od" -v b="$oa" 'BEGIN { printf "%.3f", b - a }')")
	nimb_span+=("$(awk -v a="$nd" -v b="$na" 'BEGIN { printf "%.3f", b - a }')")
	printf 'round %d: OVMF PXE      DISCOVER %6.2f s  ACK %6.2f s  (DISCOVER->ACK %.2f s)\n' "$i" "$od" "$oa" "${ovmf_span[-1]}"
	printf 'round %d: nimb.efi      DISCOVER %6.2f s  ACK %6.2f s  (DISCOVER->ACK %.2f s)  start-up done %.2f s\n' \
		"$i" "$nd" "$na" "${nimb_span[-1]}" "$nk"
	printf 'round %d: nimb.efi+RNG  DISCOVER %6.2f s  ACK %6.2f s  start-up done %.2f s\n' "$i" "$rd" "$ra" "$rk"
done
oa=$(median "${ovmf_ack[@]}") na=$(median "${nimb_ack[@]}") ra=$(median "${rng_ack[@]}")
os=$(median "${ovmf_span[@]}") ns=$(median "${nimb_span[@]}")
printf 'median power-on -> DHCPACK: OVMF PXE %.2f s, nimb.efi %.2f s (%.2f s with an RNG device)\n' "$oa" "$na" "$ra"
printf 'median start-up done ("ok"): nimb.efi %.2f s, with an RNG device %.2f s\n' \
	"$(median "${nimb_ok[@]}")" "$(median "${rng_ok[@]}")"
printf 'median DISCOVER -> ACK: OVMF PXE %.2f s, nimb.efi %.2f s, ratio nimb/OVMF %.3f\n' "$os" "$ns" \
	"$(awk -v a="$ns" -v b="$os" 'BEGIN { printf "%.3f", a / b }')"
# Why power-on to lease is longer for nimb.efi, from the figures above.
awk -v oa="$oa" -v na="$na" -v ra="$ra" -v nk="$(median "${nimb_ok[@]}")" -v rk="$(median "${rng_ok[@]}")" 'BEGIN {
	printf "why: nimb.efi reaches its lease %.2f s after OVMF PXE. Its start-up ends %.2f s later without an RNG\n", na - oa, nk - rk
	printf "device than with one: the random-bit generator is first seeded at start-up, and the timer noise source\n"
	printf "then waits for some 400 firmware timer events. With the RNG device the gap is %.2f s: the\n", ra - oa
	printf "firmware PXE client is the first boot option, while nimb.efi is loaded from the disk by the boot\n"
	printf "manager and runs its own start-up first. After DISCOVER both wait over 2 s for more offers.\n" }'
