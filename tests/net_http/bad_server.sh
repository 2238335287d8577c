#!/bin/bash
# HTTP against a scripted server sending broken responses: oversized or
# malformed headers, negative, huge or conflicting lengths, bad chunk sizes
# or chunks without their line end, bodies cut short, a Location on a 404,
# garbage after a 204, a SAN read answered with another range.  Each download must fail cleanly, a good one must still
# work after them, the sanitizers must stay quiet, and the heap left after
# shut-down must match that of a run with the good download alone.
. "$(dirname "$0")/../net/lib.sh"

SERVER_PID=
trap 'stop_pid "$SERVER_PID"; cleanup' EXIT

setup_namespace
ip netns exec "$NS" python3 "$(dirname "$0")/bad_server.py" 192.0.2.1 80 >"$WORK/server.out" 2>&1 &
SERVER_PID=$!
for _ in $(seq 50); do
	grep -q listening "$WORK/server.out" && break
	kill -0 "$SERVER_PID" 2>/dev/null || fail "the server did not start: $(cat "$WORK/server.out")"
	sleep 0.1
done

bad=(longline manylines nocolon nul status negative huge max short cut badchunk chunkext chunkneg chunkhuge
	chunkwrap chunklong chunkcut garbage twolengths chunknoend notfoundmoved)
# The error each named failure must give, as its identifier: EINVAL of the
# HTTP file with the reason of the line it is in (1 status line, 2 header
# line, 3 Content-Length, 4 chunk size), EIO (2) for a body shorter than
# announced, EPIPE for a close before the end, ENOENT for a 404 (with or
# without a Location). The others (lines too long
# or too many, a NUL, garbage) only have to fail.
declare -A want=(
	[nocolon]=1c0c6282 [status]=1c0c6182 [negative]=1c0c6382 [huge]=1c0c6382 [max]=1d0c6298
	[short]=1d0c6298 [cut]=420c6095 [badchunk]=1c0c6482 [chunkext]=1c0c6482 [chunkneg]=1c0c6482
	[chunkhuge]=420c6095 [chunkwrap]=1c0c6482 [chunkcut]=420c6095
	[twolengths]=1c0c6382 [chunknoend]=1c0c6482 [notfoundmoved]=2d0c618e
)
args=()
for name in "${bad[@]}"; do
	args+=(--fetch "http://192.0.2.1/$name")
done
run_harness() {
	ip netns exec "$NS" timeout 120 "$HARNESS" --tap "$TAP" --ip 192.0.2.2 --netmask 255.255.255.0 "$@" \
		>"$WORK/system.out" 2>&1 </dev/null || fail "the system failed"
}
run_harness --fetch http://192.0.2.1/good
grep -q "^fetch http://192.0.2.1/good: ok 5 bytes" "$WORK/system.out" || fail "the good download failed alone"
heap_alone=$(sed -n 's/^heap free //p' "$WORK/system.out")

run_harness "${args[@]}" --fetch http://192.0.2.1/nocontent --fetch http://192.0.2.1/good
cp "$WORK/system.out" "$WORK/bad.out"
for name in "${bad[@]}"; do
	line=$(grep "^fetch http://192.0.2.1/$name: " "$WORK/bad.out") || fail "/$name: no result"
	[[ $line == *": failed: "* ]] || fail "/$name did not fail: $line"
	[ -z "${want[$name]:-}" ] || [[ $line == *"/e/${want[$name]})" ]] ||
		fail "/$name failed with the wrong error (wanted ${want[$name]}): $line"
done
grep -q "^fetch http://192.0.2.1/nocontent: ok 0 bytes" "$WORK/bad.out" || fail "the 204 did not end empty at its headers"
grep -q "^fetch http://192.0.2.1/good: ok 5 bytes" "$WORK/bad.out" || fail "the good download failed after the bad ones"
if grep -q 'Sanitizer\|runtime error' "$WORK/bad.out"; then
	fail "the sanitizers reported a fault"
fi
heap_after=$(sed -n 's/^heap free //p' "$WORK/bad.out")
[ -n "$heap_alone" ] && [ "$heap_alone" = "$heap_after" ] ||
	fail "heap free after shut-down: $heap_after after the bad downloads, $heap_alone without them"

# SAN reads of blocks 100-101 answered with a 206 for bytes 0-1023, or with
# one naming no range: not the blocks asked for (EIO of HTTP, uniq 3), while
# the ranges around them are taken.
want=$(python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 7 + 3) % 251 for i in range(51200 - 1024, 51200)))' |
	sha256sum | cut -d' ' -f1)
run_san() {
	ip netns exec "$NS" timeout 120 "$HARNESS" --tap "$TAP" --ip 192.0.2.2 --netmask 255.255.255.0 "$@" \
		>"$WORK/system.out" 2>&1 </dev/null || true
}
for name in wrongrange norangeheader; do
	run_san --set san-retries=0 --san "http://192.0.2.1/$name" --lba 98 --blocks 2
	grep -q "^san 2048 blocks of 512" "$WORK/system.out" || fail "/$name: the disk was not registered"
	grep -q "^read $want" "$WORK/system.out" || fail "/$name: blocks 98-99 were not read"
	run_san --set san-retries=0 --san "http://192.0.2.1/$name" --lba 100 --blocks 2
	grep -q "^san failed: .*/1d0c6398)" "$WORK/system.out" || fail "/$name: blocks 100-101 were taken from another range"
	grep -q 'Sanitizer\|runtime error' "$WORK/system.out" && fail "/$name: the sanitizers reported a fault"
done
echo "PASS"
