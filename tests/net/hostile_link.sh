#!/bin/bash
# A hostile neighbour on the link (frames crafted with scapy): ARP senders
# claiming a broadcast, group or zero hardware address are refused (the
# cache keeps the kernel's address and nothing is answered to them); echo
# requests to broadcast and multicast addresses go unanswered, while the
# system's own address still answers; an echo request tagged with VLAN ID 0
# (priority only) is answered as an untagged one.
. "$(dirname "$0")/lib.sh"

setup_namespace
start_capture
start_system --seconds 30
KERNEL_MAC=$(cat "/sys/class/net/$TAP/address" 2>/dev/null || in_ns cat "/sys/class/net/$TAP/address")

# The kernel's pings make the system learn the kernel's address.
in_ns ping -c 1 -W 2 192.0.2.2 >"$WORK/ping.out" || fail "the first ping was not answered"
in_ns /usr/bin/python3 "$(dirname "$0")/hostile_link.py" "$TAP" "$SYSTEM_MAC" arp >/dev/null ||
	fail "could not send the ARP packets"
in_ns ping -c 2 -i 0.2 -W 2 192.0.2.2 >>"$WORK/ping.out" || fail "pings after the ARP packets not answered"
in_ns /usr/bin/python3 "$(dirname "$0")/hostile_link.py" "$TAP" "$SYSTEM_MAC" echo >/dev/null ||
	fail "could not send the echo requests"
in_ns /usr/bin/python3 "$(dirname "$0")/hostile_link.py" "$TAP" "$SYSTEM_MAC" vlan0 >/dev/null ||
	fail "could not send the tagged echo request"
sleep 0.5
stop_system
stop_capture

from_system() { grep "^[^ ]* $SYSTEM_MAC > " "$WORK/capture.txt" || true; }
from_system | grep -q "ARP, Reply" && fail "an ARP request from a group or no one was answered: $(from_system | grep ARP)"
[ "$(from_system | grep -c "> $KERNEL_MAC, .*ICMP echo reply, id [0-9]*, seq [0-9]*, length 64")" -eq 3 ] ||
	fail "the pings' replies did not all go to the kernel's address: $(from_system | grep ICMP)"
from_system | grep "ICMP echo reply" | grep -qv "> $KERNEL_MAC" &&
	fail "a reply went to an address an ARP packet claimed: $(from_system | grep ICMP)"
from_system | grep -q "ICMP echo reply, id 16962" && fail "a broadcast or multicast echo request was answered"
from_system | grep -q "ICMP echo reply, id 17219" || fail "the echo request tagged with VLAN 0 was not answered"
echo "PASS"
