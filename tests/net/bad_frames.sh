#!/bin/bash
# Malformed frames from the namespace (truncated headers, wrong checksums,
# lengths beyond the frame, a flood of first fragments) are dropped and
# counted, and the system goes on answering.
. "$(dirname "$0")/lib.sh"

setup_namespace
start_system --seconds 60
in_ns ping -c 1 -W 2 192.0.2.2 >/dev/null || fail "not answering before the test"

in_ns python3 "$(dirname "$0")/send_bad_frames.py" "$TAP" "$SYSTEM_MAC" >"$WORK/sent.txt" ||
	fail "could not send the frames"
in_ns ping -c 3 -i 0.2 -W 2 192.0.2.2 >"$WORK/ping.out" || fail "not answering after the bad frames"
in_ns ping -c 2 -i 0.2 -W 2 -s 1000 192.0.2.2 >>"$WORK/ping.out" || fail "not answering large pings after them"
stop_system

# Receive errors by error number: EINVAL from IPv4 (file 6), ICMP (file 9)
# and ARP (file 3) of the network class.
ipv4_einval=$(rx_errors 1c066082)
icmp_einval=$(rx_errors 1c096082)
arp_einval=$(rx_errors 1c036082)
[ "$ipv4_einval" -eq 6 ] || fail "IPv4 dropped $ipv4_einval bad datagrams, not 6"
[ "$icmp_einval" -eq 2 ] || fail "ICMP dropped $icmp_einval bad messages, not 2"
[ "$arp_einval" -eq 3 ] || fail "ARP dropped $arp_einval bad packets, not 3"
echo "PASS"
