#!/bin/bash
# iSCSI against a scripted target (tests/net_san/bad_target.py) sending
# broken login responses: each login must fail cleanly with the error of
# its check, the sanitizers must stay quiet, and the heap left after
# shut-down must be the same after every scenario.  Then reads it answers
# with data missing or out of order fail, and its ping is answered.
. "$(dirname "$0")/../net/lib.sh"
HARNESS=$1
SERVER_PID=
trap 'stop_pid "$SERVER_PID"; cleanup' EXIT

setup_namespace
ip netns exec "$NS" python3 "$(dirname "$0")/bad_target.py" 192.0.2.1 3260 >"$WORK/server.out" 2>&1 &
SERVER_PID=$!
for _ in $(seq 50); do
	grep -q listening "$WORK/server.out" && break
	kill -0 "$SERVER_PID" 2>/dev/null || fail "the target did not start: $(cat "$WORK/server.out")"
	sleep 0.1
done

# The error each scenario gives, as its identifier: EPROTO of the
# initiator with uniq 15 (segment too long), 10 (unterminated text), 5
# (no "=" or a key too long), 7 (too many login requests); EPERM uniq 1
# (the stray ENODEV answer was dropped); a truncated PDU and a close end
# the session with ECONNRESET of the initiator.
declare -A want=(
	[oversize]=43606f98 [endless]=43606a98 [nokey]=43606598 [longkey]=43606598 [manylogin]=43606798
	[stray]=4160618f [truncated]=0f606095
)
heap=
for name in oversize truncated endless nokey longkey stray manylogin; do
	ip netns exec "$NS" timeout 60 "$HARNESS" --tap "$TAP" --ip 192.0.2.2 --netmask 255.255.255.0 \
		--set initiator-iqn=iqn.2026-01.test:bad --san "iscsi:192.0.2.1::::iqn.bad:$name" \
		>"$WORK/system.out" 2>&1 </dev/null || true
	grep -q "ERROR: \|runtime error" "$WORK/system.out" && fail "$name: the sanitizers spoke"
	grep -q "^san failed: .*/${want[$name]})" "$WORK/system.out" || fail "$name: not the error ${want[$name]}"
	got=$(sed -n 's/^heap free \([0-9]*\).*/\1/p' "$WORK/system.out")
	[ -n "$got" ] || fail "$name: the system did not end normally"
	[ -z "$heap" ] || [ "$got" = "$heap" ] || fail "$name: heap free $got, not $heap as after the others"
	heap=$got
done

# Reads of blocks 100-101 that a target claims to have served: half the
# data with a good status and no residual, the data twice at offset 0, a
# bare good status, the status before the data.  EPROTO of the initiator
# with uniq 16 (Data-In out of order) or 17 (good status with data never
# received).  The blocks around them read right.
declare -A want=([half]=43607198 [overlay]=43607098 [bare]=43607198 [early]=43607198)
around=$(python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 7 + 3) % 251 for i in range(50176, 51200)))' |
	sha256sum | cut -d' ' -f1)
blocks=$(python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 7 + 3) % 251 for i in range(51200, 52224)))' |
	sha256sum | cut -d' ' -f1)
san() {
	ip netns exec "$NS" timeout 60 "$HARNESS" --tap "$TAP" --ip 192.0.2.2 --netmask 255.255.255.0 \
		--set initiator-iqn=iqn.2026-01.test:bad --set san-retries=0 --san "iscsi:192.0.2.1::::iqn.bad:$1" \
		--lba "$2" --blocks 2 >"$WORK/system.out" 2>&1 </dev/null || true
	grep -q "ERROR: \|runtime error" "$WORK/system.out" && fail "$1: the sanitizers spoke"
	grep -q "^san 2048 blocks of 512" "$WORK/system.out" || fail "$1: the disk was not registered"
}
for name in half overlay bare early; do
	san "$name" 98
	grep -q "^read $around" "$WORK/system.out" || fail "$name: blocks 98-99 were not read"
	san "$name" 100
	grep -q "^san failed: .*/${want[$name]})" "$WORK/system.out" || fail "$name: not the error ${want[$name]}"
done

# A target's ping during the read is answered, so the read goes on.
san ping 100
grep -q "^read $blocks" "$WORK/system.out" || fail "ping: the read did not go on: $(grep ping "$WORK/server.out")"
grep -q "^ping answered" "$WORK/server.out" || fail "ping: $(grep ping "$WORK/server.out")"
echo "PASS"
