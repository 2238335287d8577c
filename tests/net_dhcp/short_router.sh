#!/bin/bash
# A DHCP server whose router option is two bytes long: the client takes the
# address and netmask, and no gateway (not 192.0.0.0 from the two bytes).
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/dnsmasq.sh"

setup_namespace
cat >"$WORK/script.nimb" <<'SCRIPT'
#!nimb
dhcp
route
SCRIPT
ip netns exec "$NS" /usr/bin/python3 "$(dirname "$0")/short_router.py" "$TAP" >"$WORK/server.out" 2>&1 &
server=$!
trap 'stop_pid "$server"; stop_servers; cleanup' EXIT
run_host "$WORK/script.nimb"
grep -q "^acked" "$WORK/server.out" || fail "the server acknowledged nothing: $(cat "$WORK/server.out")"
grep -q "^net0: 192.0.2.123/255.255.255.0$" "$WORK/system.out" || fail "the route is not the one given, without a gateway"
grep -q " gw " "$WORK/system.out" && fail "a gateway was made of the short router option"
echo "PASS"
