#!/bin/bash
# ARP both ways with the kernel: the system answers the kernel's request for
# 192.0.2.2, resolves 192.0.2.1 itself to answer, and announces its address
# when configured.
. "$(dirname "$0")/lib.sh"

setup_namespace
start_capture
start_system --seconds 30

in_ns ping -c 2 -W 2 192.0.2.2 >"$WORK/ping.out" || fail "the kernel's pings were not answered"
in_ns ip neigh show 192.0.2.2 dev "$TAP" | grep -qi "lladdr $SYSTEM_MAC" ||
	fail "the kernel did not learn $SYSTEM_MAC: $(in_ns ip neigh show dev "$TAP")"
stop_system
stop_capture

grep -q "$SYSTEM_MAC > ff:ff:ff:ff:ff:ff, ethertype ARP.*Request who-has 192.0.2.2 tell 192.0.2.2" \
	"$WORK/capture.txt" || fail "no gratuitous ARP"
grep -q "$SYSTEM_MAC > .*ethertype ARP.*Reply 192.0.2.2 is-at $SYSTEM_MAC" "$WORK/capture.txt" ||
	fail "no ARP reply from the system"
grep -q "$SYSTEM_MAC > ff:ff:ff:ff:ff:ff, ethertype ARP.*Request who-has 192.0.2.1 tell 192.0.2.2" \
	"$WORK/capture.txt" || fail "the system did not resolve the kernel's address"
echo "PASS"
