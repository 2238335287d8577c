#!/bin/bash
# Installs what is missing, builds both targets and runs every test tier:
# the host build's unit, process, network and fuzz tests, and the boot tests
# under OVMF. The two tiers run side by side, each into a log of its own,
# printed whole when both are done.
#
# Honest by construction: no test is run a second time, and a test that was
# skipped or did not run fails the whole run as a failed one does (read from
# each tier's JUnit report by tools/test-report.py).
#
# NIMB_TEST_JOBS sets the tests the host tier runs at once (default: the
# processor count, at least 4); the efi tier, whose every test is an
# emulator, runs half as many.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
tools/setup-emulator.sh build/emu

cmake --preset host >/dev/null
cmake --build --preset host
cmake --preset efi >/dev/null
cmake --build --preset efi

jobs=${NIMB_TEST_JOBS:-$(nproc)}
[ "$jobs" -ge 4 ] || jobs=4
logs=$PWD/build/test-logs
rm -rf "$logs"
mkdir -p "$logs"

# run_tier NAME PRESET JOBS: the tier's tests into NAME.log and NAME.xml.
run_tier() {
	local start=$SECONDS rc=0
	ctest --preset "$2" -j "$3" --output-junit "$logs/$1.xml" >"$logs/$1.log" 2>&1 || rc=$?
	echo "ctest exit status $rc after $((SECONDS - start)) s" >>"$logs/$1.log"
	echo "$rc" >"$logs/$1.rc"
}

echo "=== running the host and efi tiers (logs in build/test-logs)"
start=$SECONDS
run_tier host host "$jobs" &
host_pid=$!
run_tier efi efi $((jobs > 4 ? jobs / 2 : 2)) &
efi_pid=$!
wait "$host_pid" "$efi_pid"
echo "=== both tiers done after $((SECONDS - start)) s"

status=0
for tier in host efi; do
	echo
	echo "=== $tier tests"
	cat "$logs/$tier.log"
done
echo
echo "=== summary"
for tier in host efi; do
	python3 tools/test-report.py "$tier" "$logs/$tier.xml" || status=1
	[ "$(cat "$logs/$tier.rc")" -eq 0 ] || { echo "$tier: ctest failed (exit status $(cat "$logs/$tier.rc"))"; status=1; }
done
[ "$status" -eq 0 ] && echo "=== all tests passed" || echo "=== FAILED"
exit $status
