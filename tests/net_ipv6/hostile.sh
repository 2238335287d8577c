#!/bin/bash
# A hostile neighbour against nimb-host (sanitizers on): a fragmented
# advertisement of 800 prefixes costs about what one of 44 does and the
# configuration still finishes; prefixes and leases of kinds no host
# address may have are refused; one solicitation gets one answer; nothing
# is answered to a group or to the system itself; the router's cached
# address is neither replaced without the override flag nor by an address
# no host has.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/lib6.sh"

setup_namespace6
cat >"$WORK/script.nimb" <<'SCRIPT'
#!nimb
set uuid:hex 12:34:56:78:9a:bc:de:f0:12:34:56:78:9a:bc:de:f0
show net0/mac
ifopen net0
echo ready
ifconf -c ipv6 -t 20000 net0 && echo configured
route
sleep 6
nstat
SCRIPT
start_host "$WORK/script.nimb"
mac=$(shown_mac)
in_ns python3 "$(dirname "$0")/send_hostile_ipv6.py" "$TAP" "$mac" >"$WORK/sender.out" 2>&1 ||
	fail "the sender failed: $(cat "$WORK/sender.out")"
cat "$WORK/sender.out"
end_host
grep -qx "configured" "$WORK/system.txt" || fail "ifconf did not finish"
link_local=$(eui64_address fe80: "$mac")
lease_route="net0: 2001:db8:1::100/64 gw fe80::1"
grep -qx "$lease_route" "$WORK/system.txt" || fail "the good lease is not configured"
grep -qx "net0: $link_local/64" "$WORK/system.txt" || fail "the link-local route is changed"
# Sixteen prefixes kept; none of a kind no host address may have.
routes=$(grep -c "^net0: 2001:db8:" "$WORK/system.txt")
[ "$routes" -eq 16 ] || fail "$routes global routes"
grep -q "^net0: \(ff\|::\|fe80::bad\)" "$WORK/system.txt" && fail "a refused prefix or lease became a route"
[ "$(grep -c '^net0: fe80:' "$WORK/system.txt")" -eq 1 ] || fail "a second link-local route"
tap_mac=$(ip -n "$NS" -br link show "$TAP" | awk '{print $3}')
grep -q "^net0 IPv6 fe80::1 is Ethernet $tap_mac\( (NDP)\)\?$" "$WORK/system.txt" || fail "the router's cached address changed"
grep -q "^net0 IPv6 fe80::79 " "$WORK/system.txt" && fail "an address no host has was cached"
echo "PASS"
