#!/bin/bash
# A boot over IPv6 only: dnsmasq advertises the link as managed and leases
# an address by DHCPv6 with a boot file URL naming a host that dnsmasq's DNS
# resolves (AAAA) over IPv6; the boot script comes by HTTP from nginx,
# chains a second one by TFTP from tftpd-hpa and fetches a file by an
# address literal, by HTTP and by TFTP.  Then the stateless form: a SLAAC address and the
# options of an Information-request, without a lease.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/lib6.sh"
. "$(dirname "$0")/../net_dhcp/dnsmasq.sh"
. "$(dirname "$0")/../net_http/nginx.sh"
. "$(dirname "$0")/../net/wire.sh"

TFTPD_PID=
trap 'stop_pid "$TFTPD_PID"; stop_pid "$NGINX_PID"; stop_servers; cleanup' EXIT

setup_namespace6
in_ns sysctl -qw net.ipv6.conf.all.forwarding=1
mkdir -p "$WORK/www" "$WORK/tftp"
chmod 755 "$WORK" "$WORK/www" "$WORK/tftp"
printf '%s\n' '#!nimb' 'echo HTTP script over IPv6' 'chain tftp://boot.test/second.nimb' >"$WORK/www/boot.nimb"
printf '%s\n' '#!nimb' 'echo TFTP script over IPv6' 'imgfetch http://[2001:db8:1::1]/data.bin' 'imgstat data.bin' \
	'imgfetch tftp://[2001:db8:1::1]/block.bin' 'imgstat block.bin' >"$WORK/tftp/second.nimb"
head -c 300000 /dev/urandom >"$WORK/www/data.bin"
head -c 100000 /dev/urandom >"$WORK/tftp/block.bin"
chmod 644 "$WORK/www/"* "$WORK/tftp/"*

NGINX_LISTEN='[2001:db8:1::1]:80' start_nginx "access_log $WORK/nginx/access.log;" ""
ip netns exec "$NS" in.tftpd --foreground --address '[2001:db8:1::1]:69' --secure "$WORK/tftp" \
	>"$WORK/in.tftpd.out" 2>&1 </dev/null &
TFTPD_PID=$!
# DNS on the kernel's address only, with the boot host's AAAA record.
DNSMASQ_PORT=53 start_dnsmasq "$TAP" --listen-address=2001:db8:1::1 --no-resolv --no-hosts \
	--host-record=boot.test,2001:db8:1::1 \
	--enable-ra --dhcp-range=2001:db8:1::100,2001:db8:1::1ff,64,1h \
	--dhcp-option=option6:dns-server,[2001:db8:1::1] \
	--dhcp-option=option6:bootfile-url,http://boot.test/boot.nimb

cat >"$WORK/script.nimb" <<'SCRIPT'
#!nimb
set uuid:hex 12:34:56:78:9a:bc:de:f0:12:34:56:78:9a:bc:de:f0
ifconf -c ipv6 net0
route
show net0.dhcpv6/ip6
show net0.dhcpv6/dns6
show filename
chain ${filename}
SCRIPT
start_capture
run_host "$WORK/script.nimb"
stop_capture
lease=$(sed -n 's/^net0.dhcpv6\/ip6:ipv6 = \(2001:db8:1::1[0-9a-f][0-9a-f]\)$/\1/p' "$WORK/system.out")
[ -n "$lease" ] || fail "no lease in the range"
# The advertised prefix is on-link without SLAAC: the lease fills its route in.
grep -qx "net0: $lease/64 gw fe80::1" "$WORK/system.out" || fail "no route for the lease $lease"
grep -q "^net0.dhcpv6/dns6:ipv6 = 2001:db8:1::1" "$WORK/system.out" || fail "no DNS server from DHCPv6"
grep -q "^net0.dhcpv6/filename:string = http://boot.test/boot.nimb" "$WORK/system.out" || fail "no boot file URL"
grep -q "^HTTP script over IPv6" "$WORK/system.out" || fail "the boot script did not run"
grep -q "^TFTP script over IPv6" "$WORK/system.out" || fail "the TFTP script did not run"
grep -q "data.bin : 300000 bytes" "$WORK/system.out" || fail "the file fetched by address is not whole"
grep -q "block.bin : 100000 bytes" "$WORK/system.out" || fail "the file fetched by TFTP from an address is not whole"
grep -q "GET /boot.nimb" "$WORK/nginx/access.log" || fail "nginx did not serve the boot script"
grep -q "$lease .*DHCPREPLY\|DHCPREPLY.*$lease" "$WORK/dnsmasq.log" || fail "no lease in dnsmasq's log"
# On the wire: from port 546 to ff02::1:2 port 547; the client DUID is
# DUID-UUID (type 4) with the "uuid" setting; Solicit and Request carry an
# IA_NA (option 3), the Request the server's DUID (option 2) and the
# offered address in the IA's IAADDR.
UUID=12:34:56:78:9a:bc:de:f0:12:34:56:78:9a:bc:de:f0
DHCP6='ipv6.dst == ff02::1:2 && udp.srcport == 546 && udp.dstport == 547 && dhcpv6.duid.type == 4'
wire_has "$DHCP6 && dhcpv6.msgtype == 1 && dhcpv6.duiduuid.bytes == $UUID && dhcpv6.option.type == 3" \
	"no Solicit with the client's DUID-UUID and an IA_NA"
wire_has "$DHCP6 && dhcpv6.msgtype == 3 && dhcpv6.duiduuid.bytes == $UUID && dhcpv6.option.type == 2 && dhcpv6.iaaddr.ip == $lease" \
	"no Request naming the server and the offered address"
wire_has "dns.flags.response == 0 && dns.qry.name == \"boot.test\" && dns.qry.type == 28 && ipv6.src == $lease" \
	"the name was not asked for as AAAA from the lease"
stop_servers

# Stateless: SLAAC and the options, no lease.
start_dnsmasq "$TAP" --enable-ra --dhcp-range=2001:db8:1::,ra-stateless,64 \
	--dhcp-option=option6:dns-server,[2001:db8:1::53]
cat >"$WORK/script.nimb" <<'SCRIPT'
#!nimb
set uuid:hex 12:34:56:78:9a:bc:de:f0:12:34:56:78:9a:bc:de:f0
show net0/mac
ifconf -c ipv6 net0
route
show net0.dhcpv6/dns6
show net0.dhcpv6/ip6 || echo no lease
SCRIPT
start_capture
run_host "$WORK/script.nimb"
stop_capture
[ "$SYSTEM_RC" -eq 0 ] || fail "nimb-host ended with $SYSTEM_RC"
global=$(eui64_address 2001:db8:1: "$(shown_mac)")
grep -qx "net0: $global/64 gw fe80::1" "$WORK/system.out" || fail "no SLAAC route for $global"
grep -q "^net0.dhcpv6/dns6:ipv6 = 2001:db8:1::53" "$WORK/system.out" || fail "no DNS server from the Information-request"
grep -q "^no lease" "$WORK/system.out" || fail "a stateless exchange gave an address"
wire_has "$DHCP6 && dhcpv6.msgtype == 11 && dhcpv6.duiduuid.bytes == $UUID" "no Information-request"
wire_none "dhcpv6.msgtype == 11 && dhcpv6.option.type == 3" "an Information-request asked for an address"
wire_none "dhcpv6.msgtype == 1 || dhcpv6.msgtype == 3" "a stateless exchange sent a Solicit or Request"
echo "PASS"
