#!/bin/bash
# AoE against a scripted target on the namespace's side of the TAP
# (tests/net_san/bad_aoe.py) answering the disk's IDENTIFY wrongly: each
# registration must fail cleanly with the error of its check, the
# sanitizers must stay quiet, and the heap left must be the same each time.
. "$(dirname "$0")/../net/lib.sh"
HARNESS=$1
SERVER_PID=
trap 'stop_pid "$SERVER_PID"; cleanup' EXIT

setup_namespace
ip netns exec "$NS" python3 "$(dirname "$0")/bad_aoe.py" "$TAP" >"$WORK/server.out" 2>&1 &
SERVER_PID=$!
for _ in $(seq 50); do
	grep -q listening "$WORK/server.out" && break
	kill -0 "$SERVER_PID" 2>/dev/null || fail "the target did not start: $(cat "$WORK/server.out")"
	sleep 0.1
done

# By shelf, the error as its identifier: EINVAL of AoE (a cut response,
# another shelf), EIO of AoE (the error flag), ERANGE of the SAN layer (a
# disk of no sectors, after the stray tag was dropped).
declare -A want=([1]=1c636082 [2]=1c636082 [3]=1d636098 [4]=46316085)
heap=
for shelf in 1 2 3 4; do
	ip netns exec "$NS" timeout 60 "$HARNESS" --tap "$TAP" --ip 192.0.2.2 --netmask 255.255.255.0 \
		--set san-retries=0 --san "aoe:e$shelf.1" >"$WORK/system.out" 2>&1 </dev/null || true
	grep -q "ERROR: \|runtime error" "$WORK/system.out" && fail "shelf $shelf: the sanitizers spoke"
	grep -q "^san failed: .*/${want[$shelf]})" "$WORK/system.out" || fail "shelf $shelf: not the error ${want[$shelf]}"
	got=$(sed -n 's/^heap free \([0-9]*\).*/\1/p' "$WORK/system.out")
	[ -n "$got" ] || fail "shelf $shelf: the system did not end normally"
	[ -z "$heap" ] || [ "$got" = "$heap" ] || fail "shelf $shelf: heap free $got, not $heap as after the others"
	heap=$got
done

# Sector n holds n (8 bytes, little-endian) 64 times.
sectors() {
	python3 -c 'import sys; sys.stdout.buffer.write(b"".join(n.to_bytes(8, "little") * 64 for n in range(int(sys.argv[1]), int(sys.argv[2]))))' "$@" |
		sha256sum | cut -d' ' -f1
}
run() {
	ip netns exec "$NS" timeout 60 "$HARNESS" --tap "$TAP" --ip 192.0.2.2 --netmask 255.255.255.0 \
		--set san-retries=0 "$@" >"$WORK/system.out" 2>&1 </dev/null || true
	grep -q "ERROR: \|runtime error" "$WORK/system.out" && fail "$*: the sanitizers spoke"
	return 0
}
# A disk claiming more than six LBA bytes address is cut at 2^48 sectors:
# its last two are read with their whole address, and block 2^48 + 100 is
# refused (ERANGE of the SAN layer) instead of reading block 100.
top=$((1 << 48))
run --san aoe:e5.1 --lba $((top - 2)) --blocks 2
grep -q "^san $top blocks of 512\$" "$WORK/system.out" || fail "the capacity was not cut at 2^48 sectors"
grep -q "^read $(sectors $((top - 2)) $top)" "$WORK/system.out" || fail "the last sectors below 2^48 were not read"
run --san aoe:e5.1 --lba $((top + 100)) --blocks 2
grep -q "^san failed: .*/46316085)" "$WORK/system.out" || fail "a block past 2^48 was not refused"

# Zeroes from another station with the right tag are not the target's data.
run --san aoe:e6.1 --lba 1000 --blocks 8
grep -q "^read $(sectors 1000 1008)" "$WORK/system.out" || fail "another station's answer was taken as the data"
echo "PASS"
