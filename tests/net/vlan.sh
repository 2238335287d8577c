#!/bin/bash
# A VLAN device on a trunk: a host on VLAN 5 of the TAP (tagged frames from a
# raw socket, as this kernel has no 802.1Q support) resolves and pings the
# system's VLAN device, which answers tagged, full-size frames too, while
# the untagged address still answers the kernel.
. "$(dirname "$0")/lib.sh"

setup_namespace
start_capture
start_system --vlan 5 --vlan-ip 198.51.100.2 --seconds 30
grep -q '^vlan net0-5' "$WORK/system.out" || fail "the VLAN device is not net0-5"

in_ns python3 "$(dirname "$0")/send_vlan_frames.py" "$TAP" "$SYSTEM_MAC" || fail "could not send tagged frames"
in_ns ping -c 1 -W 2 192.0.2.2 >"$WORK/ping-plain.out" || fail "the untagged address stopped answering"
stop_system
stop_capture

grep -q "$SYSTEM_MAC > 02:00:00:00:00:05, ethertype 802.1Q.*vlan 5.*ARP.*Reply 198.51.100.2 is-at $SYSTEM_MAC" \
	"$WORK/capture.txt" || fail "no tagged ARP reply: $(grep -i vlan "$WORK/capture.txt" | head -5)"
[ "$(grep -c "$SYSTEM_MAC > 02:00:00:00:00:05, ethertype 802.1Q.*vlan 5.*ICMP echo reply" "$WORK/capture.txt")" -eq 4 ] ||
	fail "not four tagged echo replies: $(grep -i vlan "$WORK/capture.txt")"
# The full-size request came in as 1518 bytes and its reply went out alike.
grep -q "02:00:00:00:00:05 > $SYSTEM_MAC, ethertype 802.1Q (0x8100), length 1518: vlan 5.*ICMP echo request, id 85, seq 4, length 1480" \
	"$WORK/capture.txt" || fail "no full-size tagged echo request in the capture"
grep -q "$SYSTEM_MAC > 02:00:00:00:00:05, ethertype 802.1Q (0x8100), length 1518: vlan 5.*ICMP echo reply, id 85, seq 4, length 1480" \
	"$WORK/capture.txt" || fail "no full-size tagged echo reply: $(grep 'seq 4' "$WORK/capture.txt")"
if grep -v 802.1Q "$WORK/capture.txt" | grep -q "$SYSTEM_MAC > .*198.51.100"; then
	fail "VLAN traffic left untagged"
fi
echo "PASS"
