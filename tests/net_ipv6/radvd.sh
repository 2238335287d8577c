#!/bin/bash
# Router advertisements from radvd: "ifconf -c ipv6" takes the autonomous
# prefix as a SLAAC address with its route and the router, and the RDNSS
# and DNSSL options as DNS settings; the managed flag hands over to DHCPv6,
# which here finds no server and ends the configuration by time-out.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/lib6.sh"
. "$(dirname "$0")/../net/wire.sh"

RADVD_PID=
trap 'stop_pid "$RADVD_PID"; cleanup' EXIT

# start_radvd [INTERFACE OPTION...]: radvd on the TAP with the prefix
# 2001:db8:1::/64, DNS server 2001:db8:1::53 and search list example.test.
start_radvd() {
	cat >"$WORK/radvd.conf" <<CONF
interface $TAP {
	AdvSendAdvert on;
	MinRtrAdvInterval 3;
	MaxRtrAdvInterval 4;
	$1
	prefix 2001:db8:1::/64 { AdvOnLink on; AdvAutonomous on; };
	RDNSS 2001:db8:1::53 { };
	DNSSL example.test { };
};
CONF
	in_ns sysctl -qw net.ipv6.conf.all.forwarding=1
	ip netns exec "$NS" radvd --nodaemon --config "$WORK/radvd.conf" --pidfile "$WORK/radvd.pid" \
		--logmethod stderr >"$WORK/radvd.out" 2>&1 &
	RADVD_PID=$!
	sleep 0.5
	kill -0 "$RADVD_PID" 2>/dev/null || fail "radvd did not start: $(cat "$WORK/radvd.out")"
}

setup_namespace6
start_radvd ""
cat >"$WORK/script.nimb" <<'SCRIPT'
#!nimb
show net0/mac
ifconf -c ipv6 net0
route
show net0.ndp/dns6
show dnssl
show net0.ndp.0/ip6
echo ready
SCRIPT
run_host() {
	ip netns exec "$NS" timeout 60 "$HARNESS" --tap "$TAP" "$1" >"$WORK/system.out" 2>&1 </dev/null &
	SYSTEM_PID=$!
	wait_system
	tr -d '\r' <"$WORK/system.out" >"$WORK/system.txt" && mv "$WORK/system.txt" "$WORK/system.out"
}
run_host "$WORK/script.nimb"
[ "$SYSTEM_RC" -eq 0 ] || fail "nimb-host ended with $SYSTEM_RC"
mac=$(shown_mac)
ll=$(eui64_address fe80: "$mac")
global=$(eui64_address 2001:db8:1: "$mac")
grep -qx "net0: $global/64 gw fe80::1" "$WORK/system.out" || fail "no SLAAC route for $global"
grep -qx "net0: $ll/64" "$WORK/system.out" || fail "no link-local route"
grep -q "^net0.ndp/dns6:ipv6 = 2001:db8:1::53" "$WORK/system.out" || fail "no DNS server"
grep -q "^net0.ndp/dnssl:dnssl = example.test" "$WORK/system.out" || fail "no search list"
grep -q "^net0.ndp.0/ip6:ipv6 = $global" "$WORK/system.out" || fail "no prefix block address"
stop_pid "$RADVD_PID"

# Managed: DHCPv6 takes over and, with no server, times out.
start_radvd "AdvManagedFlag on;"
cat >"$WORK/script.nimb" <<'SCRIPT'
#!nimb
set uuid:hex 12:34:56:78:9a:bc:de:f0:12:34:56:78:9a:bc:de:f0
ifconf -c ipv6 -t 4000 net0 || echo ifconf failed
route
SCRIPT
start_capture
run_host "$WORK/script.nimb"
stop_capture
grep -q "ifconf failed" "$WORK/system.out" || fail "DHCPv6 without a server did not fail"
wire_has "dhcpv6.msgtype == 1 && ipv6.dst == ff02::1:2 && udp.dstport == 547 && dhcpv6.option.type == 3" \
	"no DHCPv6 Solicit with an IA_NA after the managed advertisement"
wire_has "icmpv6.type == 133 && ipv6.dst == ff02::2 && eth.dst == 33:33:00:00:00:02" "no router solicitation to all routers"
# The failed configuration closes the device.
grep -qx "net0: $global/64 gw fe80::1 (inaccessible)" "$WORK/system.out" || fail "no SLAAC route with the managed flag"
echo "PASS"
