#!/bin/bash
# A DHCP server and a separate ProxyDHCP server (dnsmasq in proxy mode, in
# a second namespace on the same bridge): nimb-host registers "dhcp" from
# the one and "proxydhcp" with the boot file from the other.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/dnsmasq.sh"

PROXY_NS=${NS}p
PROXY_CAPTURE=
trap 'stop_pid "$PROXY_CAPTURE" INT; stop_servers; ip netns del "$PROXY_NS" 2>/dev/null || true; cleanup' EXIT

setup_namespace
# The TAP joins a bridge that carries the address, with a veth to the
# proxy's namespace.
ip -n "$NS" addr flush dev "$TAP"
ip -n "$NS" link add br0 type bridge stp_state 0 forward_delay 0
ip -n "$NS" link set "$TAP" master br0
ip -n "$NS" addr add 192.0.2.1/24 dev br0
ip -n "$NS" link set br0 up
ip netns add "$PROXY_NS"
ip -n "$PROXY_NS" link set lo up
ip -n "$NS" link add vp0 type veth peer name vp1 netns "$PROXY_NS"
ip -n "$NS" link set vp0 master br0 up
ip -n "$PROXY_NS" addr add 192.0.2.2/24 dev vp1
ip -n "$PROXY_NS" link set vp1 up

start_dnsmasq br0 --dhcp-range=192.0.2.100,192.0.2.150
# The proxy runs in its own namespace.
NS_MAIN=$NS
NS=$PROXY_NS
start_dnsmasq vp1 --dhcp-range=192.0.2.0,proxy "--pxe-service=X86-64_EFI,Nimb boot,proxy.efi"
NS=$NS_MAIN

cat >"$WORK/script.nimb" <<'SCRIPT'
#!nimb
dhcp
show net0/ip
show proxydhcp/filename
show proxydhcp/next-server
SCRIPT
# What reaches the proxy on port 4011.
ip netns exec "$PROXY_NS" tcpdump -i vp1 -nn -l udp port 4011 >"$WORK/proxy.txt" 2>"$WORK/proxy.err" &
PROXY_CAPTURE=$!
for _ in $(seq 50); do
	grep -q 'listening on' "$WORK/proxy.err" && break
	sleep 0.1
done
run_host "$WORK/script.nimb"
sleep 0.5
stop_pid "$PROXY_CAPTURE" INT
[ "$SYSTEM_RC" -eq 0 ] || fail "nimb-host ended with $SYSTEM_RC"
grep -q '^net0.dhcp/ip:ipv4 = 192\.0\.2\.1[0-5][0-9]' "$WORK/system.out" || fail "no address from the DHCP server"
grep -q '^proxydhcp/filename:string = proxy.efi' "$WORK/system.out" || fail "no boot file from the proxy"
grep -q '^proxydhcp/next-server:ipv4 = 192.0.2.2' "$WORK/system.out" || fail "no next server from the proxy"
# The boot file came from the exchange on port 4011.
grep -q '192\.0\.2\.1[0-5][0-9]\.68 > 192\.0\.2\.2\.4011: BOOTP/DHCP, Request' "$WORK/proxy.txt" ||
	fail "no request to the proxy on port 4011: $(cat "$WORK/proxy.txt")"
grep -q '192\.0\.2\.2\.4011 > 192\.0\.2\.1[0-5][0-9]\.68: BOOTP/DHCP, Reply' "$WORK/proxy.txt" ||
	fail "no reply from the proxy on port 4011"
echo "PASS"
