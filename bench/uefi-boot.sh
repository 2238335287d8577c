#!/bin/bash
# uefi-boot.sh [BUILD_DIR] [EMU_DIR]
#
# Boot cost of the product against the smallest UEFI application: boots
# nimb.efi (to "ok" and back to the shell) and tests/efi/hello.efi (one
# line, then back) alternately, five times each, under the same emulator
# and firmware set-up, and prints each run's wall time and the ratio of the
# medians.  Target: at most 1.3.  Not a test gate: timings vary with load.
set -euo pipefail

HERE=$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")
BUILD=$(realpath -- "${1:-$HERE/../build/efi}")
EMU=$(realpath -- "${2:-$HERE/../build/emu}")
RUN=$HERE/../tests/qemu/run_efi_test.sh
NIMB=$BUILD/nimb.efi
HELLO=$BUILD/tests/efi/hello.efi
ROUNDS=5

for f in "$NIMB" "$HELLO"; do
	[ -f "$f" ] || { echo "missing $f (cmake --build --preset efi)" >&2; exit 2; }
done

# Seconds (with milliseconds) for one boot to the shell's power-off.
boot() {
	local efi=$1 expect=$2 start end
	start=$(date +%s.%N)
	"$RUN" --emu "$EMU" --efi "$efi" --timeout 90 --expect "$expect" >/dev/null 2>&1 ||
		{ echo "boot of $(basename "$efi") failed" >&2; exit 1; }
	end=$(date +%s.%N)
	awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

nimb_times=() hello_times=()
for ((i = 1; i <= ROUNDS; i++)); do
	n=$(boot "$NIMB" "initialising devices...ok")
	h=$(boot "$HELLO" "hello from the reference image")
	nimb_times+=("$n") hello_times+=("$h")
	printf 'round %d: nimb.efi %.2f s, hello.efi %.2f s\n' "$i" "$n" "$h"
done

mn=$(median "${nimb_times[@]}")
mh=$(median "${hello_times[@]}")
ratio=$(awk -v a="$mn" -v b="$mh" 'BEGIN { printf "%.3f", a / b }')
printf 'median: nimb.efi %.2f s, hello.efi %.2f s, ratio %s (target <= 1.3)\n' "$mn" "$mh" "$ratio"
