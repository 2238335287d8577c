#!/bin/bash
# nimb-host configures its TAP from dnsmasq: the address is one of the
# range, the boot file and next server of dhcp-boot are readable, and
# "route" lists the lease's address, netmask and router.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/dnsmasq.sh"

setup_namespace
start_dnsmasq "$TAP" --dhcp-range=192.0.2.100,192.0.2.150 --dhcp-boot=file.efi,,192.0.2.1

cat >"$WORK/script.nimb" <<'SCRIPT'
#!nimb
dhcp net0
show net0/ip
route
show filename
show next-server
SCRIPT
run_host "$WORK/script.nimb"
[ "$SYSTEM_RC" -eq 0 ] || fail "nimb-host ended with $SYSTEM_RC"

address=$(sed -n 's/^net0[^ ]*\/ip:ipv4 = \(192\.0\.2\.[0-9]*\).*/\1/p' "$WORK/system.out" | tr -d '\r')
[ -n "$address" ] || fail "no address shown"
last=${address##*.}
[ "$last" -ge 100 ] && [ "$last" -le 150 ] || fail "address $address outside the range"
# dnsmasq names itself as the router by default.
grep -qx "net0: $address/255.255.255.0 gw 192.0.2.1" "$WORK/system.out" || fail "no route for the lease"
# One IPv4 route; the link-local IPv6 route follows it.
[ "$(grep -c '^net0: [0-9.]*/' "$WORK/system.out")" -eq 1 ] || fail "more than one IPv4 route listed"
grep -q '^net0.dhcp/filename:string = file.efi' "$WORK/system.out" || fail "no boot file"
grep -q '^net0.dhcp/next-server:ipv4 = 192.0.2.1' "$WORK/system.out" || fail "no next server"
# The lease is the server's record of the same address.
grep -q " $address " "$WORK/leases" || fail "dnsmasq holds no lease for $address"
grep -q 'DHCPACK' "$WORK/dnsmasq.log" || fail "no DHCPACK in the server's log"
grep -q 'vendor class: PXEClient:Arch:00007:UNDI:003010' "$WORK/dnsmasq.log" || fail "no PXE vendor class sent"
echo "PASS"
