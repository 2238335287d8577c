#!/bin/bash
# A download by name whose first DNS query is lost: an nftables rule in the
# namespace drops the first datagram to dnsmasq's port 53 (its quota of 60
# bytes holds one 55-byte query, not two), and the fetch still completes,
# from the resolver's retransmission.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../../net_dhcp/dnsmasq.sh"
. "$(dirname "$0")/dns_server.sh"

setup_namespace
mkdir -p "$WORK/tftp"
printf 'small file contents\n' >"$WORK/tftp/small.txt"
chmod -R a+rX "$WORK" "$WORK/tftp"
start_dns_server --no-resolv --no-hosts --log-queries --host-record=boot.test,192.0.2.1 \
	--enable-tftp --tftp-root="$WORK/tftp"
in_ns nft -f - <<'RULES'
table inet lossy {
	chain input {
		type filter hook input priority 0;
		udp dport 53 quota until 60 bytes counter drop
	}
}
RULES

cat >"$WORK/lost.nimb" <<'SCRIPT'
#!nimb
set net0/ip 192.0.2.2
set net0/netmask 255.255.255.0
set net0/dns 192.0.2.1
ifopen net0
iflinkwait net0
imgfetch -n small tftp://boot.test/small.txt
imgstat
SCRIPT
start=$(date +%s%N)
run_host "$WORK/lost.nimb"
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
[ "$SYSTEM_RC" -ne 124 ] || fail "the download hung (killed after 60 s)"
dropped=$(in_ns nft list table inet lossy | sed -n 's/.*counter packets \([0-9]*\).*/\1/p')
[ "$dropped" = 1 ] || fail "the rule dropped ${dropped:-no} queries, not the first one only"
grep -q "^small : 20 bytes" "$WORK/system.out" || fail "the download did not complete"
[ "$(grep -c 'query\[A\] boot.test from 192.0.2.2' "$WORK/dnsmasq.log")" -eq 1 ] ||
	fail "dnsmasq did not see exactly the one retransmitted query"
[ "$elapsed_ms" -lt 10000 ] || fail "the download took $elapsed_ms ms"
echo "PASS"
