#!/bin/bash
# IPv6 against the kernel: the system pings the kernel's global and
# link-local addresses, also with replies that the kernel fragments for a
# 1280-byte route; the kernel pings the system's addresses, finds it by
# multicast solicitation and keeps finding it by unicast probes.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/lib6.sh"
. "$(dirname "$0")/../net/wire.sh"

setup_namespace6
# The kernel fragments whatever it sends to the system beyond 1280 bytes.
ip -n "$NS" -6 route add 2001:db8:1::2/128 dev "$TAP" mtu 1280
in_ns sysctl -qw "net.ipv6.neigh.$TAP.delay_first_probe_time=1"

cat >"$WORK/script.nimb" <<'SCRIPT'
#!nimb
show net0/mac
set net0/ip6 2001:db8:1::2
set net0/len6 64
ifopen net0
route
ping -c 2 2001:db8:1::1
ping -c 2 fe80::1%net0
ping -c 2 -s 1400 2001:db8:1::1
echo ready
sleep 40
SCRIPT
start_capture
start_host "$WORK/script.nimb"
mac=$(shown_mac)
[ -n "$mac" ] || fail "no MAC shown"
ll=$(eui64_address fe80: "$mac")
grep -qx "net0: 2001:db8:1::2/64" <(tr -d '\r' <"$WORK/system.out") || fail "no route for the address"
grep -qx "net0: $ll/64" <(tr -d '\r' <"$WORK/system.out") || fail "no link-local route ($ll)"
for host in 2001:db8:1::1 fe80::1%net0; do
	for seq in 1 2; do
		grep -q "^64 bytes from $host: seq=$seq" "$WORK/system.out" || fail "no reply $seq from $host"
	done
done
for seq in 1 2; do
	grep -q "^1400 bytes from 2001:db8:1::1: seq=$seq" "$WORK/system.out" || fail "no large reply $seq"
done

in_ns ping -6 -c 2 -i 0.2 -W 2 2001:db8:1::2 >"$WORK/ping.out" || fail "global pings not answered: $(cat "$WORK/ping.out")"
in_ns ping -6 -c 2 -i 0.2 -W 2 "$ll%$TAP" >>"$WORK/ping.out" || fail "link-local pings not answered"
# Requests the kernel sends in two fragments are joined and answered.
in_ns ping -6 -c 2 -i 0.2 -W 2 -s 1400 2001:db8:1::2 >>"$WORK/ping.out" || fail "fragmented pings not answered"

# A stale entry makes the kernel probe by unicast solicitation.
ip -n "$NS" -6 neigh replace 2001:db8:1::2 lladdr "$mac" dev "$TAP" nud stale
in_ns ping -6 -c 1 -W 2 2001:db8:1::2 >>"$WORK/ping.out" || fail "ping with a stale entry not answered"
sleep 3
ip -n "$NS" -6 neigh show 2001:db8:1::2 dev "$TAP" | grep -q REACHABLE || fail "the unicast probe was not answered: $(ip -n "$NS" -6 neigh show dev "$TAP")"
stop_system
stop_capture
# The system's requests, from the address of the destination's scope.
wire_has "eth.src == $mac && ipv6.src == 2001:db8:1::2 && ipv6.dst == 2001:db8:1::1 && icmpv6.type == 128" \
	"no echo request from the global address"
wire_has "eth.src == $mac && ipv6.src == $ll && ipv6.dst == fe80::1 && icmpv6.type == 128" \
	"no echo request from the link-local address"
# The kernel fragmented both ways; the system's reply to a fragmented
# request goes whole (1400 bytes of data and the 8-byte echo header).
wire_has "ipv6.src == 2001:db8:1::1 && ipv6.dst == 2001:db8:1::2 && ipv6.fraghdr && icmpv6.type == 129" \
	"the replies were not fragmented"
wire_has "ipv6.src == 2001:db8:1::1 && ipv6.dst == 2001:db8:1::2 && ipv6.fraghdr && icmpv6.type == 128" \
	"the requests were not fragmented"
wire_has "eth.src == $mac && ipv6.src == 2001:db8:1::2 && ipv6.dst == 2001:db8:1::1 && !ipv6.fraghdr && icmpv6.type == 129 && icmpv6.echo.sequence_number == 2 && ipv6.plen == 1408" \
	"no whole reply to a fragmented request"
# Solicited by multicast (the solicited-node group) or by unicast; the
# advertisement is solicited and overriding, with the target link-layer
# address option (type 2) naming the system's MAC.
wire_has "icmpv6.type == 135 && ipv6.src == fe80::1 && icmpv6.nd.ns.target_address == 2001:db8:1::2 && ((ipv6.dst == ff02::1:ff00:2 && eth.dst == 33:33:ff:00:00:02) || ipv6.dst == 2001:db8:1::2)" \
	"the kernel never solicited the system"
wire_has "eth.src == $mac && ipv6.src == $ll && ipv6.dst == fe80::1 && icmpv6.type == 136 && icmpv6.nd.na.target_address == 2001:db8:1::2 && icmpv6.nd.na.flag.s == 1 && icmpv6.nd.na.flag.o == 1 && icmpv6.opt.type == 2 && icmpv6.opt.linkaddr == $mac" \
	"no neighbour advertisement for the global address"
echo "PASS"
