#!/bin/bash
# ipoib.sh NIMB_HOST: nimb-host on its software InfiniBand adapter, whose
# fabric (fabric.py) plays the subnet manager, subnet administration and an
# IP-over-InfiniBand gateway to the namespace's TAP.  The port must go
# active, IPoIB join the broadcast group, a lease come from dnsmasq and
# 4.5 MiB of random data arrive from nginx by HTTP (gzip's CRC-32 and size,
# checked by imgextract); after a close and reopen the subnet manager's
# sweep brings the port up again and a second lease and fetch follow.
# ibstat shows the port closed, open and closed again.  The fabric's capture
# (link type 247) is then read back with tshark.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/../net_dhcp/dnsmasq.sh"
. "$(dirname "$0")/../net_http/nginx.sh"
FABRIC_PID=

trap 'stop_pid "$FABRIC_PID"; stop_pid "$NGINX_PID"; stop_servers; cleanup' EXIT

setup_namespace
ip -n "$NS" link set "$TAP" mtu 2034
mkdir -p "$WORK/www"
head -c 4718592 /dev/urandom >"$WORK/big"
gzip -1 -n -c "$WORK/big" >"$WORK/www/big.gz"
head -c 100000 /dev/urandom >"$WORK/www/small"
chmod -R a+rX "$WORK"
start_nginx "    access_log $WORK/nginx/access.log;" ""
start_dnsmasq "$TAP" --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,1h

SOCKET=$WORK/fabric.sock
ip netns exec "$NS" python3 "$(dirname "$0")/fabric.py" --socket "$SOCKET" --tap "$TAP" \
	--pcap "$WORK/ib.pcap" --log "$WORK/fabric.log" 2>"$WORK/fabric.err" &
FABRIC_PID=$!
for _ in $(seq 50); do
	grep -q '^fabric: ready' "$WORK/fabric.log" 2>/dev/null && break
	kill -0 "$FABRIC_PID" 2>/dev/null || fail "the fabric did not start: $(cat "$WORK/fabric.err")"
	sleep 0.1
done
grep -q '^fabric: ready' "$WORK/fabric.log" || fail "the fabric did not get ready"

cat >"$WORK/ib.nimb" <<'SCRIPT'
#!nimb
ibstat
ifconf net0 || goto failed
ibstat
imgfetch -n big http://192.0.2.1/big.gz || goto failed
imgextract -n data big || goto failed
imgstat data
imgfree data
ifclose net0
ibstat
ifconf net0 || goto failed
imgfetch -n small http://192.0.2.1/small || goto failed
imgstat small
echo ib test finished
exit 0
:failed
ibstat
ifstat net0
echo ib test failed
exit 1
SCRIPT

timeout 120 "$HARNESS" --ib "$SOCKET" "$WORK/ib.nimb" >"$WORK/system.out" 2>&1 </dev/null &
SYSTEM_PID=$!
wait_system
tr -d '\r' <"$WORK/system.out" >"$WORK/system.txt" && mv "$WORK/system.txt" "$WORK/system.out"
stop_pid "$FABRIC_PID"
FABRIC_PID=

[ "$SYSTEM_RC" -eq 0 ] || fail "the script ended with status $SYSTEM_RC: $(cat "$WORK/fabric.log")"
grep -q "^ib test finished" "$WORK/system.out" || fail "the script did not finish"
grep -q "^data : 4718592 bytes" "$WORK/system.out" || fail "the file did not arrive whole"
grep -q "^small : 100000 bytes" "$WORK/system.out" || fail "nothing arrived after the reopen"
[ "$(grep -c 'DHCPACK' "$WORK/dnsmasq.log")" -ge 2 ] || fail "dnsmasq did not give a lease before and after the reopen"
grep -q '^sm: port state 2' "$WORK/fabric.log" || fail "the subnet manager's sweep did not find the reopened port"
grep -q '"GET /big.gz HTTP/1.1" 200' "$WORK/nginx/access.log" || fail "nginx did not log the fetch"
grep -q '^sm: port active' "$WORK/fabric.log" || fail "the subnet manager did not see the port active"
grep -q '^sa: join ff12401bffff000000000000ffffffff' "$WORK/fabric.log" || fail "no join of the broadcast group"

# Before the device opens, and after it closes, the port is closed and
# down; once configured, open and active with its three queue pairs,
# receive queues full.
cat >"$WORK/ibstat.closed" <<'TEXT'
inf0: 024e49ff:fe000001 using softhca on softhca port 1 (closed)
  [Link:down, port state 1]
TEXT
cat >"$WORK/ibstat.open" <<'TEXT'
inf0: 024e49ff:fe000001 using softhca on softhca port 1 (open)
  [Link:up LID 2 prefix fe800000:00000000]
  QPN 0x0 send 0/4 recv 2/2 SMI
  QPN 0x1 send 0/4 recv 2/2 GSI
  QPN 0x40 send 0/8 recv 4/4 net0
TEXT
for n in 1 2; do
	grep -A1 '^inf0: .*(closed)$' "$WORK/system.out" | sed -n "$((3 * n - 2)),$((3 * n - 1))p" |
		cmp -s - "$WORK/ibstat.closed" || fail "ibstat with the device closed ($n): $(grep -A1 '(closed)$' "$WORK/system.out")"
done
grep -A4 '^inf0: .*(open)$' "$WORK/system.out" | head -n 5 | cmp -s - "$WORK/ibstat.open" ||
	fail "ibstat once configured: $(grep -A4 '(open)$' "$WORK/system.out")"
# The capture, read as InfiniBand (capture.sh).
. "$(dirname "$0")/capture.sh"
capture_check_type
# The broadcast join: a subnet administration Set of MCMemberRecord from
# LID 2 to the subnet manager's general services queue pair, with the
# MGID, PortGID and JoinState bits, the partition's full key, full member.
got=$(decode 'infiniband.mad.attributeid == 0x0038 && infiniband.mad.method == 0x02' \
	infiniband.lrh.slid infiniband.lrh.dlid infiniband.bth.destqp infiniband.deth.q_key \
	infiniband.mad.mgmtclass infiniband.mad.classversion infiniband.sa.componentmask \
	infiniband.mcmemberrecord.mgid infiniband.mcmemberrecord.portgid infiniband.mcmemberrecord.p_key \
	infiniband.mcmemberrecord.joinstate | head -n 1)
[ "$got" = "2|1|0x000001|0x0000000080010000|0x03|0x02|0x0000000000010003|ff12:401b:ffff::ffff:ffff|fe80::24e:49ff:fe00:1|0xffff|0x01" ] ||
	fail "the join as tshark reads it: $got"
# The agent's answer to the subnet manager's Set: on lane 15, the new LID
# and the port Active.
decode 'infiniband.mad.attributeid == 0x0015 && infiniband.mad.method == 0x81' infiniband.lrh.vl \
	infiniband.lrh.slid infiniband.portinfo.lid infiniband.portinfo.mastersmlid infiniband.portinfo.portstate |
	grep -qx '0x0f|2|0x0002|0x0001|0x04' || fail "no PortInfo answer with the port active"
# After the join, broadcasts go to the group's MLID and GID with its Q_Key.
decode 'infiniband.lrh.slid == 2 && infiniband.lrh.dlid == 0xc001' infiniband.grh.dgid infiniband.bth.destqp \
	infiniband.deth.q_key infiniband.deth.srcqp | grep -qx 'ff12:401b:ffff::ffff:ffff|0xffffff|0x000000000000000b|0x00000040' ||
	fail "no broadcast to the group"
# The path to the gateway is asked for by DGID and SGID, and the download
# goes to the LID the answer gave.
decode 'infiniband.mad.attributeid == 0x0035 && infiniband.mad.method == 0x01' infiniband.lrh.dlid \
	infiniband.sa.componentmask | grep -qx '1|0x000000000000000c' || fail "no path record query"
decode 'infiniband.lrh.slid == 2 && infiniband.lrh.dlid == 3' infiniband.bth.destqp infiniband.deth.q_key |
	sort -u | grep -qx '0x000050|0x000000000000000b' || fail "nothing unicast to the gateway"
echo "PASS"
