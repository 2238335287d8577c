#!/bin/bash
# DHCPv6 against Kea, after radvd's managed advertisement: the one address
# of the pool is leased with the boot file URL and the DNS server; a second
# client (another UUID) then finds the pool exhausted and the configuration
# ends with "No addresses available".
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/lib6.sh"

RADVD_PID= KEA_PID=
trap 'stop_pid "$KEA_PID"; stop_pid "$RADVD_PID"; cleanup' EXIT

setup_namespace6
in_ns sysctl -qw net.ipv6.conf.all.forwarding=1
cat >"$WORK/radvd.conf" <<CONF
interface $TAP {
	AdvSendAdvert on;
	AdvManagedFlag on;
	MinRtrAdvInterval 3;
	MaxRtrAdvInterval 4;
	prefix 2001:db8:1::/64 { AdvOnLink on; AdvAutonomous off; };
};
CONF
ip netns exec "$NS" radvd --nodaemon --config "$WORK/radvd.conf" --pidfile "$WORK/radvd.pid" \
	--logmethod stderr >"$WORK/radvd.out" 2>&1 &
RADVD_PID=$!

cat >"$WORK/kea.json" <<CONF
{ "Dhcp6": {
	"interfaces-config": { "interfaces": [ "$TAP" ], "re-detect": true,
		"service-sockets-max-retries": 600, "service-sockets-retry-wait-time": 100 },
	"lease-database": { "type": "memfile", "persist": false },
	"server-id": { "type": "LL", "persist": false },
	"control-socket": { "socket-type": "unix", "socket-name": "$WORK/kea.sock" },
	"preferred-lifetime": 3000, "valid-lifetime": 4000,
	"subnet6": [ {
		"subnet": "2001:db8:1::/64", "interface": "$TAP",
		"pools": [ { "pool": "2001:db8:1::100 - 2001:db8:1::100" } ],
		"option-data": [
			{ "name": "bootfile-url", "data": "http://[2001:db8:1::1]/boot.efi" },
			{ "name": "dns-servers", "data": "2001:db8:1::53" } ]
	} ],
	"loggers": [ { "name": "kea-dhcp6", "output_options": [ { "output": "$WORK/kea.log" } ],
		"severity": "DEBUG", "debuglevel": 40 } ]
} }
CONF
KEA_PIDFILE_DIR=$WORK KEA_LOCKFILE_DIR=$WORK ip netns exec "$NS" kea-dhcp6 -c "$WORK/kea.json" >"$WORK/kea.out" 2>&1 &
KEA_PID=$!
# Kea opens its socket once the TAP has a carrier, that is once the system
# has opened it, and retries until then.
for _ in $(seq 50); do
	grep -q DHCP6_STARTED "$WORK/kea.log" 2>/dev/null && break
	kill -0 "$KEA_PID" 2>/dev/null || fail "kea did not start: $(cat "$WORK/kea.out")"
	sleep 0.1
done
kill -0 "$RADVD_PID" 2>/dev/null || fail "radvd did not start: $(cat "$WORK/radvd.out")"

run() {
	ip netns exec "$NS" timeout 90 "$HARNESS" --tap "$TAP" "$1" >"$WORK/system.out" 2>&1 </dev/null &
	SYSTEM_PID=$!
	wait_system
	tr -d '\r' <"$WORK/system.out" >"$WORK/system.txt" && mv "$WORK/system.txt" "$WORK/system.out"
}
cat >"$WORK/script.nimb" <<'SCRIPT'
#!nimb
set uuid:hex 12:34:56:78:9a:bc:de:f0:12:34:56:78:9a:bc:de:f0
ifconf -c ipv6 net0
route
show net0.dhcpv6/ip6
show net0.dhcpv6/dns6
show filename
SCRIPT
run "$WORK/script.nimb"
[ "$SYSTEM_RC" -eq 0 ] || fail "nimb-host ended with $SYSTEM_RC"
grep -q "^net0.dhcpv6/ip6:ipv6 = 2001:db8:1::100" "$WORK/system.out" || fail "no lease from Kea"
grep -qx "net0: 2001:db8:1::100/64 gw fe80::1" "$WORK/system.out" || fail "no route for the lease"
grep -q "^net0.dhcpv6/dns6:ipv6 = 2001:db8:1::53" "$WORK/system.out" || fail "no DNS server"
grep -q "^net0.dhcpv6/filename:string = http://\[2001:db8:1::1\]/boot.efi" "$WORK/system.out" || fail "no boot file URL"
grep -q "DHCP6_LEASE_ALLOC" "$WORK/kea.log" || fail "Kea logged no allocation"

# Another client: the pool's one address is taken.
sed -i 's/^set uuid:hex 12:34/set uuid:hex 99:34/' "$WORK/script.nimb"
run "$WORK/script.nimb"
grep -q "No addresses available" "$WORK/system.out" || fail "the exhausted pool was not reported"
grep -q "^net0.dhcpv6/ip6" "$WORK/system.out" && fail "a lease without an address"
echo "PASS"
