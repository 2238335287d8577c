#!/bin/bash
# http_efi.sh [BUILD_DIR] [EMU_DIR] [ROUNDS]
#
# HTTP download of a 64 MiB boot image under the same emulator and firmware:
# nimb.efi started from the disk over the firmware's virtio network (DHCP
# hands out http://192.0.2.1/big.efi), against the firmware's own HTTPv4
# boot option fetching the same file.  The image is the reference
# application padded to 64 MiB, so both start it and print its line.  Each
# run is captured on the namespace's bridge; the download time is taken from
# the capture, from the GET to the first sending of the last new byte of the
# server's data (a retransmission later is not the end of the download; the
# time from the first SYN is printed too).  Runs alternate; the medians and the ratio
# firmware time / nimb time are printed (target >= 1.0).  Root (namespace,
# TAP, dnsmasq, nginx).  Not a test: timings vary with load.
# HTTP_EFI_KEEP=DIR keeps each run's capture and console there.
set -euo pipefail

HERE=$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")
BUILD=$(realpath -- "${1:-$HERE/../build/efi}")
EMU=$(realpath -- "${2:-$HERE/../build/emu}")
ROUNDS=${3:-3}
RUN=$HERE/../tests/qemu/run_efi_test.sh
NIMB=$BUILD/nimb.efi
HELLO=$BUILD/tests/efi/hello.efi
MIB=64
for f in "$NIMB" "$HELLO"; do
	[ -f "$f" ] || { echo "missing $f (cmake --build --preset efi)" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "http_efi.sh: needs root" >&2; exit 2; }

# Namespace, work folder, stop_pid, fail, start_dnsmasq, removal on exit;
# the file served at $URI.
. "$HERE/efi_lib.sh"

# Everyone gets the URI; the firmware's HTTP boot client (architecture 16)
# also wants its class echoed back before it takes the offer.
start_dnsmasq br0 --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,1h --dhcp-boot="$URI" \
	--dhcp-match=set:efihttp,option:client-arch,16 --dhcp-option-force=tag:efihttp,60,HTTPClient

# Pinned: the firmware's boot options name the NIC's PCI address and MAC.
NIC=(-netdev "tap,id=n0,ifname=$TAP,script=no,downscript=no"
	-device virtio-net-pci,netdev=n0,mac=52:54:00:12:34:56,addr=0x3,romfile=)
STOP="hello from the reference image"

# A fresh store tries PXEv4 and PXEv6 (a minute each without a boot) before
# HTTPv4.  One boot writes the options; then HTTPv4 goes first in BootOrder.
cp "$EMU/root/usr/share/OVMF/OVMF_VARS_4M.fd" "$WORK/vars-first.fd"
"$RUN" --emu "$EMU" --efi "$HELLO" --timeout 120 --netns "$NS" --vars "$WORK/vars-first.fd" \
	--stop-at ">>Start PXE over IPv4" -- "${NIC[@]}" >"$WORK/vars-first.out" 2>&1 ||
	{ cat "$WORK/vars-first.out"; fail "the boot that makes the firmware's options failed"; }
# The store's variables (authenticated layout, 60-byte header: StartId,
# State, Attributes, count, time stamp, key index, NameSize, DataSize, GUID,
# then name and data) carry no checksum, so BootOrder is rewritten in place.
python3 - "$WORK/vars-first.fd" "$WORK/vars-http.fd" 'UEFI HTTPv4' <<'PY'
import re, struct, sys
src, dst, prefix = sys.argv[1:4]
d = bytearray(open(src, 'rb').read())
HDR, ADDED = 60, 0x3f
options, order_at = {}, None
i = d.find(b'\xaa\x55')
while i >= 0 and i + HDR <= len(d):
    state, attr = d[i + 2], struct.unpack_from('<I', d, i + 4)[0]
    name_size, data_size = struct.unpack_from('<II', d, i + 36)
    if state == ADDED and attr & 1 and 0 < name_size < 512 and data_size < 65536:
        name = d[i + HDR:i + HDR + name_size].decode('utf-16-le', 'replace').rstrip('\0')
        data = i + HDR + name_size
        if re.fullmatch(r'Boot[0-9A-F]{4}', name):
            # Load option: attributes (4), file path length (2), description.
            options[int(name[4:], 16)] = d[data + 6:data + data_size].decode('utf-16-le', 'replace').split('\0')[0]
        elif name == 'BootOrder':
            order_at = (data, data_size)
    i = d.find(b'\xaa\x55', i + 2)
if not order_at:
    sys.exit('no BootOrder in the variable store')
at, size = order_at
order = list(struct.unpack_from('<%dH' % (size // 2), d, at))
first = [k for k in order if options.get(k, '').startswith(prefix)]
if not first:
    sys.exit('no boot option "%s..." among %s' % (prefix, sorted(options.values())))
struct.pack_into('<%dH' % len(order), d, at, first[0], *[k for k in order if k != first[0]])
open(dst, 'wb').write(d)
PY

# "GET->last SYN->last bytes segments largest-segment largest-window
# retransmitted client-MSS bytes-again" of the HTTP transfer in a capture.
http_times() { python3 "$HERE/http_times.py" "$1"; }

# One boot with a capture; RESULT is http_times of its transfer.  Not in a
# subshell, so that a failure still stops the capture.
measure() {
	local what=$1 args
	ip netns exec "$NS" tcpdump -Z root -i br0 -nn -s 128 -B 16384 -U --immediate-mode \
		-w "$WORK/$what.pcap" tcp port 80 2>"$WORK/tcpdump.err" &
	CAPTURE_PID=$!
	for _ in $(seq 50); do
		grep -q 'listening on' "$WORK/tcpdump.err" && break
		sleep 0.1
	done
	if [ "$what" = ovmf ]; then
		cp "$WORK/vars-http.fd" "$WORK/vars-run.fd"
		args=(--efi "$HELLO" --vars "$WORK/vars-run.fd" --expect "URI: $URI")
	else
		args=(--efi "$NIMB" --boot --key-at "Press Ctrl-B" " " --key-at "Network boot options for" '\r'
			--expect "big.efi : $((MIB * 1024 * 1024)) bytes")
	fi
	"$RUN" --emu "$EMU" --timeout 300 --netns "$NS" "${args[@]}" \
		--stop-at "$STOP" -- "${NIC[@]}" >"$WORK/$what.out" 2>&1 ||
		{ cat "$WORK/$what.out" >&2; echo "http_efi.sh: the $what run failed" >&2; exit 1; }
	sleep 1
	stop_pid "$CAPTURE_PID" INT
	CAPTURE_PID=
	if [ -n "${HTTP_EFI_KEEP:-}" ]; then
		mkdir -p "$HTTP_EFI_KEEP"
		cp "$WORK/$what.pcap" "$HTTP_EFI_KEEP/$what-$round.pcap"
		cp "$WORK/$what.out" "$HTTP_EFI_KEEP/$what-$round.out"
	fi
	RESULT=$(http_times "$WORK/$what.pcap") || fail "$what: no HTTP transfer in the capture"
}

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
report() {
	local who=$1 get syn bytes segs largest win retrans mss again
	read -r get syn bytes segs largest win retrans mss again <<<"$2"
	[ "$bytes" -ge $((MIB * 1024 * 1024)) ] || fail "$who: only $bytes bytes in the capture"
	printf 'round %d: %-13s GET->last %6.2f s  SYN->last %6.2f s  %5.1f MiB/s  MSS %d  window up to %d B  %d sends (largest %d B, %d again)\n' \
		"$round" "$who" "$get" "$syn" "$(awk -v b="$bytes" -v t="$get" 'BEGIN { print b / 1048576 / t }')" \
		"$mss" "$win" "$segs" "$largest" "$retrans"
}

ovmf_get=() ovmf_syn=() nimb_get=() nimb_syn=()
for ((round = 1; round <= ROUNDS; round++)); do
	measure ovmf
	o=$RESULT
	measure nimb
	n=$RESULT
	report "firmware HTTP" "$o"
	report "nimb.efi" "$n"
	read -r g s _ <<<"$o"
	ovmf_get+=("$g") ovmf_syn+=("$s")
	read -r g s _ <<<"$n"
	nimb_get+=("$g") nimb_syn+=("$s")
done
og=$(median "${ovmf_get[@]}") ng=$(median "${nimb_get[@]}")
os=$(median "${ovmf_syn[@]}") ns=$(median "${nimb_syn[@]}")
printf 'median GET->last: firmware HTTP boot %.2f s, nimb.efi %.2f s, ratio firmware/nimb %.3f (target >= 1.0)\n' \
	"$og" "$ng" "$(awk -v a="$og" -v b="$ng" 'BEGIN { printf "%.3f", a / b }')"
printf 'median SYN->last: firmware HTTP boot %.2f s, nimb.efi %.2f s, ratio firmware/nimb %.3f\n' \
	"$os" "$ns" "$(awk -v a="$os" -v b="$ns" 'BEGIN { printf "%.3f", a / b }')"
