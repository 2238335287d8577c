#!/bin/bash
# uefi-boot.sh [BUILD_DIR] [EMU_DIR] [ROUNDS]
#
# Start-up cost of the product against the smallest UEFI application, under
# the same emulator and firmware set-up: the time from the emulator's start
# until nimb.efi prints "initialising devices...ok" (the end of its start-up,
# before any prompt or boot attempt), against the time until
# tests/efi/hello.efi prints its one line.  Both are started the same way, by
# the firmware's shell.  Measured without and with an RNG device
# (virtio-rng-pci): without one the firmware offers no RNG protocol, and the
# random-bit generator's timer noise source waits for some 400 firmware timer
# events before start-up ends.  Runs alternate, five rounds by default; the
# medians, the ratio and the difference are printed.  Target: ratio at most
# 1.3 with the RNG device.  Not a test gate: timings vary with load.
set -euo pipefail

HERE=$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")
BUILD=$(realpath -- "${1:-$HERE/../build/efi}")
EMU=$(realpath -- "${2:-$HERE/../build/emu}")
ROUNDS=${3:-5}
RUN=$HERE/../tests/qemu/run_efi_test.sh
NIMB=$BUILD/nimb.efi
HELLO=$BUILD/tests/efi/hello.efi
NIMB_TEXT="initialising devices...ok"
HELLO_TEXT="hello from the reference image"

for f in "$NIMB" "$HELLO"; do
	[ -f "$f" ] || { echo "missing $f (cmake --build --preset efi)" >&2; exit 2; }
done

# boot EFI TEXT [QEMU_ARGS...]: seconds from the emulator's start to TEXT.
boot() {
	local efi=$1 text=$2 out
	shift 2
	out=$("$RUN" --emu "$EMU" --efi "$efi" --timeout 90 --stop-at "$text" --time-to "$text" -- "$@" 2>&1) ||
		{ echo "$out" >&2; echo "boot of $(basename "$efi") failed" >&2; exit 1; }
	sed -n "s/^time to .*: \([0-9.]*\) s$/\1/p" <<<"$out"
}

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

RNG=(-device virtio-rng-pci,romfile=)
nimb_plain=() hello_plain=() nimb_rng=() hello_rng=()
for ((i = 1; i <= ROUNDS; i++)); do
	a=$(boot "$NIMB" "$NIMB_TEXT")
	b=$(boot "$HELLO" "$HELLO_TEXT")
	c=$(boot "$NIMB" "$NIMB_TEXT" "${RNG[@]}")
	d=$(boot "$HELLO" "$HELLO_TEXT" "${RNG[@]}")
	nimb_plain+=("$a") hello_plain+=("$b") nimb_rng+=("$c") hello_rng+=("$d")
	printf 'round %d: no RNG: nimb.efi %.2f s, hello.efi %.2f s; RNG: nimb.efi %.2f s, hello.efi %.2f s\n' \
		"$i" "$a" "$b" "$c" "$d"
done

report() {
	local what=$1 n h
	n=$(median "${!2}")
	h=$(median "${!3}")
	awk -v w="$what" -v n="$n" -v h="$h" 'BEGIN {
		printf "median %s: nimb.efi to \"ok\" %.2f s, hello.efi %.2f s, ratio %.3f, start-up cost %.2f s\n",
			w, n, h, n / h, n - h }'
}
report "without RNG device" 'nimb_plain[@]' 'hello_plain[@]'
report "with virtio-rng   " 'nimb_rng[@]' 'hello_rng[@]'
echo "(target: ratio <= 1.3; without an RNG device the timer noise source's wait is part of the cost)"
