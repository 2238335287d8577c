#!/bin/bash
# TCP against a crafted peer on raw sockets (hostile_peer.py), which plays
# the web server a script is chained from while someone else meddles: a
# bare SYN and a response of their own from someone who knows only the
# client's port; a reset in the window but not at the next byte; a SYN in
# the middle of the stream; a window that never opens.  The genuine script
# must run whole each time (or, behind the shut window, the chain must
# fail in bounded time), with the sanitizers quiet.
. "$(dirname "$0")/../lib.sh"

PEER_PID=
trap 'stop_pid "$PEER_PID"; cleanup' EXIT

setup_namespace
# Nothing listens on port 80: the kernel's resets must not reach the
# system while the peer plays the server.
in_ns nft -f - <<'RULES' || fail "nftables could not hold back the kernel's resets"
table inet hostile {
	chain out { type filter hook output priority 0; ip daddr 192.0.2.2 tcp sport 80 drop; }
}
RULES

cat >"$WORK/boot.nimb" <<'SCRIPT'
#!nimb
set net0/ip 192.0.2.2
set net0/netmask 255.255.255.0
ifopen net0
iflinkwait net0
chain http://192.0.2.1/boot.nimb || echo chain failed
SCRIPT

# run_scenario NAME SECONDS: the peer in that scenario, the system until it
# ends (at most SECONDS); TOOK is how long it ran.
run_scenario() {
	local name=$1 limit=$2 start
	ip netns exec "$NS" /usr/bin/python3 "$(dirname "$0")/hostile_peer.py" "$TAP" "$name" >"$WORK/peer.out" 2>&1 &
	PEER_PID=$!
	for _ in $(seq 100); do
		grep -q '^ready' "$WORK/peer.out" && break
		kill -0 "$PEER_PID" 2>/dev/null || fail "$name: the peer did not start: $(cat "$WORK/peer.out")"
		sleep 0.1
	done
	start=$(date +%s)
	ip netns exec "$NS" timeout "$limit" "$HARNESS" --tap "$TAP" "$WORK/boot.nimb" >"$WORK/system.out" 2>&1 </dev/null &
	SYSTEM_PID=$!
	wait_system
	TOOK=$(($(date +%s) - start))
	stop_pid "$PEER_PID"
	PEER_PID=
	tr -d '\r' <"$WORK/system.out" >"$WORK/system.txt" && mv "$WORK/system.txt" "$WORK/system.out"
	if grep -q 'Sanitizer\|runtime error' "$WORK/system.out"; then
		fail "$name: the sanitizers reported a fault"
	fi
	echo "--- $name (rc $SYSTEM_RC, ${TOOK} s): $(grep -v '^ready' "$WORK/peer.out" | paste -sd ';')"
}

genuine_ran() {
	local name=$1
	grep -q '^genuine script ran 0123456789$' "$WORK/system.out" ||
		fail "$name: the genuine script did not run whole: $(cat "$WORK/peer.out")"
	! grep -q 'injected script ran\|chain failed' "$WORK/system.out" || fail "$name: the stream was not the server's"
}

run_scenario inject 60
grep -q '^forged SYN' "$WORK/peer.out" || fail "inject: the intruder did not act"
genuine_ran inject

run_scenario rst 60
genuine_ran rst

run_scenario syn 60
genuine_ran syn

# The retransmission time-out bounds it: about 16 s.
run_scenario zerowin 60
grep -q '^probe of 1 bytes' "$WORK/peer.out" || fail "zerowin: the closed window was not probed"
grep -q '^chain failed' "$WORK/system.out" || fail "zerowin: the chain did not fail"
grep -qi 'timed out' "$WORK/system.out" || fail "zerowin: not a time-out"
[ "$TOOK" -lt 40 ] || fail "zerowin: took $TOOK s"
echo "PASS"
