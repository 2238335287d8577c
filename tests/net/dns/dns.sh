#!/bin/bash
# nimb-host resolves names through dnsmasq as its DNS server, learnt by
# DHCP with the DHCP domain as search list: a single-label name, a CNAME,
# and an unknown name refused.  Each name is used by a TFTP download.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../../net_dhcp/dnsmasq.sh"

# As start_dnsmasq, with its DNS server on.
start_dns_server() {
	ip netns exec "$NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-ping \
		--interface="$TAP" --bind-interfaces --dhcp-leasefile="$WORK/leases" \
		--pid-file="$WORK/dnsmasq.pid" --log-dhcp --log-facility="$WORK/dnsmasq.log" "$@" \
		>"$WORK/dnsmasq.out" 2>&1 &
	DNSMASQ_PIDS+=($!)
	for _ in $(seq 50); do
		[ -s "$WORK/dnsmasq.pid" ] && return 0
		kill -0 "${DNSMASQ_PIDS[-1]}" 2>/dev/null || fail "dnsmasq did not start: $(cat "$WORK/dnsmasq.out")"
		sleep 0.1
	done
	fail "dnsmasq did not start"
}

setup_namespace
mkdir -p "$WORK/tftp"
printf 'small file contents\n' >"$WORK/tftp/small.txt"
chmod -R a+rX "$WORK" "$WORK/tftp"
start_dns_server --no-resolv --no-hosts --log-queries --domain=test \
	--host-record=boot.test,192.0.2.1 --cname=alias.test,boot.test \
	--enable-tftp --tftp-root="$WORK/tftp" --dhcp-range=192.0.2.100,192.0.2.150

cat >"$WORK/dns.nimb" <<'SCRIPT'
#!nimb
dhcp
imgfetch -n short tftp://boot/small.txt
imgfetch -n aliased tftp://alias.test/small.txt
imgfetch tftp://nosuch/small.txt || echo unknown refused
imgstat
SCRIPT
run_host "$WORK/dns.nimb"
grep -q "^short : 20 bytes" "$WORK/system.out" || fail "the single-label name did not resolve through the domain"
grep -q "^aliased : 20 bytes" "$WORK/system.out" || fail "the CNAME did not resolve"
grep -q "^unknown refused" "$WORK/system.out" || fail "an unknown name was not refused"
grep -q "query\[A\] boot.test from 192.0.2" "$WORK/dnsmasq.log" || fail "no A question for boot.test"
grep -q "query\[.*\] boot from" "$WORK/dnsmasq.log" && fail "the bare name was asked"
grep -q "query\[A\] alias.test from" "$WORK/dnsmasq.log" || fail "no A question for alias.test"
echo "PASS"
