#!/bin/bash
# Pings both ways: the kernel's pings to the system are answered, also
# large ones that the kernel fragments for a small MTU; the system's own
# counted ping reaches the kernel.
. "$(dirname "$0")/lib.sh"

setup_namespace
start_system --seconds 60

in_ns ping -c 3 -i 0.2 -W 2 192.0.2.2 >"$WORK/ping.out" || fail "pings not answered: $(cat "$WORK/ping.out")"
in_ns ping -c 3 -i 0.2 -W 2 -s 1000 -p ff00 192.0.2.2 >>"$WORK/ping.out" ||
	fail "1000-byte pings not answered"
# Requests carrying IP options (record route) are answered too.
in_ns ping -c 2 -i 0.2 -W 2 -R 192.0.2.2 >>"$WORK/ping.out" || fail "pings with IP options not answered"

# With a 576-byte MTU the kernel sends each request in three fragments,
# which the system must join; its reply comes back whole.
in_ns ip link set "$TAP" mtu 576
start_capture
in_ns ping -c 3 -i 0.2 -W 2 -s 1400 -M dont 192.0.2.2 >>"$WORK/ping.out" ||
	fail "fragmented pings not answered: $(cat "$WORK/ping.out")"
stop_capture
grep -q "192.0.2.1 > 192.0.2.2: ip-proto-1" "$WORK/capture.txt" || fail "the requests were not fragmented"
grep -q "192.0.2.2 > 192.0.2.1: ICMP echo reply, id .*, seq 3, length 1408" "$WORK/capture.txt" ||
	fail "no whole reply to the fragmented request: $(cat "$WORK/capture.txt")"
in_ns ip link set "$TAP" mtu 1500
stop_system

# The system pings the kernel three times and ends with success.
start_system --ping 192.0.2.1 --count 3
wait_system
[ "$SYSTEM_RC" -eq 0 ] || fail "the system's ping failed"
for seq in 1 2 3; do
	grep -q "^64 bytes from 192.0.2.1: seq=$seq" "$WORK/system.out" || fail "no reply $seq"
done
echo "PASS"
