#!/bin/bash
# nimb-host resolves names through dnsmasq as its DNS server, learnt by
# DHCP with the DHCP domain as search list: a single-label name, a CNAME,
# and an unknown name refused.  Each name is used by a TFTP download.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../../net_dhcp/dnsmasq.sh"
. "$(dirname "$0")/dns_server.sh"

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
imgstat
SCRIPT
run_host "$WORK/dns.nimb"
grep -q "^short : 20 bytes" "$WORK/system.out" || fail "the single-label name did not resolve through the domain"
grep -q "^aliased : 20 bytes" "$WORK/system.out" || fail "the CNAME did not resolve"
grep -q "query\[A\] boot.test from 192.0.2" "$WORK/dnsmasq.log" || fail "no A question for boot.test"
grep -q "query\[.*\] boot from" "$WORK/dnsmasq.log" && fail "the bare name was asked"
grep -q "query\[A\] alias.test from" "$WORK/dnsmasq.log" || fail "no A question for alias.test"

# An unknown name fails the download as soon as the server has said so,
# with the resolver's reason, not the download's time-out.
cat >"$WORK/unknown.nimb" <<'SCRIPT'
#!nimb
dhcp
imgfetch tftp://nosuch/small.txt || echo unknown refused
SCRIPT
start=$(date +%s%N)
run_host "$WORK/unknown.nimb"
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
grep -q "^unknown refused" "$WORK/system.out" || fail "an unknown name was not refused"
grep -q "query\[CNAME\] nosuch.test from" "$WORK/dnsmasq.log" || fail "the name was not asked to the end"
grep -q "Connection timed out" "$WORK/system.out" && fail "the unknown name failed as a time-out"
[ "$elapsed_ms" -lt 8000 ] || fail "the unknown name took $elapsed_ms ms to fail"
echo "PASS"
