#!/bin/bash
# Crafted IPv6 input against nimb-host (sanitizers on): extension-header
# and fragment floods, solicitations from off the link, malformed router
# advertisements and malformed DHCPv6 replies, each dropped; the good
# messages that follow still configure the system, and it ends cleanly.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/lib6.sh"
. "$(dirname "$0")/../net/wire.sh"

setup_namespace6
cat >"$WORK/script.nimb" <<'SCRIPT'
#!nimb
set uuid:hex 12:34:56:78:9a:bc:de:f0:12:34:56:78:9a:bc:de:f0
show net0/mac
ifopen net0
echo ready
ifconf -c ipv6 -t 30000 net0
route
show net0.ndp/dns6
show net0.dhcpv6/ip6
ifstat net0
SCRIPT
start_capture
start_host "$WORK/script.nimb"
mac=$(shown_mac)
in_ns python3 "$(dirname "$0")/send_bad_ipv6.py" "$TAP" "$mac" >"$WORK/sender.out" 2>&1 ||
	fail "the sender failed: $(cat "$WORK/sender.out")"
end_host
stop_capture
grep -qx "net0: 2001:db8:1::100/64 gw fe80::1" "$WORK/system.txt" || fail "the good lease is not configured"
grep -q "^net0.ndp/dns6:ipv6 = 2001:db8:1::53" "$WORK/system.txt" || fail "the good advertisement is not taken"
grep -q "^net0.dhcpv6/ip6:ipv6 = 2001:db8:1::100" "$WORK/system.txt" || fail "no lease block"
# No answer to any crafted solicitation or echo request.
wire_none "eth.src == $mac && icmpv6.type == 136" "a crafted solicitation was answered"
wire_none "eth.src == $mac && icmpv6.type == 129" "a malformed echo request was answered"
# The good exchange did reach the wire: the system's Request for the lease.
wire_has "eth.src == $mac && dhcpv6.msgtype == 3 && dhcpv6.iaaddr.ip == 2001:db8:1::100" "no Request for the good lease"
# The floods are counted: too many headers, options that must be known.
grep -q "RXE: 200 x .*(nimb.example/e/1c0d6482)" "$WORK/system.txt" || fail "the header flood is not counted"
grep -q "RXE: 200 x .*(nimb.example/e/3c0d6383)" "$WORK/system.txt" || fail "unknown options are not counted"
echo "PASS"
