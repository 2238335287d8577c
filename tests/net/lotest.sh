#!/bin/bash
# The loopback test between two TAPs of nimb-host on one bridge: numbered
# frames go out on net0 and come back on net1 until Ctrl-C, then the
# counts agree; with net1's side of the link down the test never starts
# and fails with the link state.
. "$(dirname "$0")/lib.sh"

TAP2=ntapb$$
FIFO=$WORK/keys

ip netns add "$NS"
ip -n "$NS" link set lo up
ip -n "$NS" link add br0 type bridge
ip -n "$NS" link set br0 type bridge forward_delay 0
ip -n "$NS" link set br0 up
for tap in "$TAP" "$TAP2"; do
	ip -n "$NS" tuntap add dev "$tap" mode tap
	in_ns sysctl -qw "net.ipv6.conf.$tap.disable_ipv6=1"
	ip -n "$NS" link set "$tap" master br0
	ip -n "$NS" link set "$tap" up
done
in_ns sysctl -qw net.ipv6.conf.br0.disable_ipv6=1

cat >"$WORK/lotest.nimb" <<'SCRIPT'
#!nimb
lotest --mtu 1000 net0 net1
echo lotest returned
SCRIPT

# nimb-host on both TAPs with its keys from a FIFO, so that Ctrl-C can be
# typed once frames flow.
run_lotest() {
	rm -f "$FIFO"
	mkfifo "$FIFO"
	ip netns exec "$NS" timeout 60 "$HARNESS" --tap "$TAP" --tap "$TAP2" "$WORK/lotest.nimb" \
		<"$FIFO" >"$WORK/system.out" 2>&1 &
	SYSTEM_PID=$!
	exec 3>"$FIFO"
}

# Frames pass: wait for frame 200, then Ctrl-C.
run_lotest
for _ in $(seq 200); do
	tr '\r' '\n' <"$WORK/system.out" | grep -qx '2[0-9][0-9]' && break
	kill -0 "$SYSTEM_PID" 2>/dev/null || break
	sleep 0.1
done
printf '\003' >&3
wait_system
exec 3>&-
tr '\r' '\n' <"$WORK/system.out" >"$WORK/system.txt"
[ "$SYSTEM_RC" -eq 0 ] || fail "nimb-host ended with $SYSTEM_RC"
grep -qx 'Performing loopback test from net0 to net1 with 1000 byte MTU' "$WORK/system.txt" ||
	fail "the test did not start"
grep -qx '2[0-9][0-9]' "$WORK/system.txt" || fail "fewer than 200 frames came back"
grep -q 'mismatch\|Failed' "$WORK/system.txt" && fail "the test stopped on its own"
grep -qx 'lotest returned' "$WORK/system.txt" || fail "lotest did not return 0"
# The last statistics: every frame net0 sent but the one in flight when
# the key came arrived on net1 (which also counts the bridge's own frames).
sent=$(grep -A1 '^net0: ' "$WORK/system.txt" | tail -n 1 | sed -n 's/.*TX:\([0-9]*\) TXE:0 .*/\1/p')
received=$(grep -A1 '^net1: ' "$WORK/system.txt" | tail -n 1 | sed -n 's/.*RX:\([0-9]*\) RXE:.*/\1/p')
[ -n "$sent" ] && [ "$sent" -ge 200 ] || fail "net0 sent ${sent:-nothing} frames, or had errors"
[ "$received" -ge $((sent - 1)) ] || fail "net0 sent $sent frames, net1 received $received"

# One end down: the wait for its link gives up with the link state.
ip -n "$NS" link set "$TAP2" down
run_lotest
wait_system
exec 3>&-
tr '\r' '\n' <"$WORK/system.out" >"$WORK/system.txt"
[ "$SYSTEM_RC" -ne 0 ] || fail "lotest succeeded without link on net1"
grep -q '^Test failed: Down (' "$WORK/system.txt" || fail "no link failure reported"
grep -q 'Performing' "$WORK/system.txt" && fail "the test started without link"
grep -q 'lotest returned' "$WORK/system.txt" && fail "the script went on"
echo "PASS"
