#!/bin/bash
# srp.sh NET_HARNESS: a SAN disk over SRP across nimb's software InfiniBand
# adapter.  The scripted fabric (fabric.py) brings the port up and plays an
# SRP target over an 8 MiB random image; the harness registers the
# ib_srp root path as a SAN device and reads 1 MiB from block 1000, whose
# SHA-256 must be the image's.  A root path naming another target port is
# refused by the target's login reject.  The communication manager's
# ConnectRequest, ConnectReply and ReadyToUse, and an RDMA WRITE, are read
# back from the fabric's capture (link type 247) with tshark, field by field.
. "$(dirname "$0")/../net/lib.sh"
FABRIC_PID=

trap 'stop_pid "$FABRIC_PID"; cleanup' EXIT

setup_namespace
head -c 8388608 /dev/urandom >"$WORK/disk.img"
SOCKET=$WORK/fabric.sock
ip netns exec "$NS" python3 "$(dirname "$0")/fabric.py" --socket "$SOCKET" --tap "$TAP" \
	--srp-disk "$WORK/disk.img" --pcap "$WORK/ib.pcap" --log "$WORK/fabric.log" 2>"$WORK/fabric.err" &
FABRIC_PID=$!
for _ in $(seq 50); do
	grep -q '^fabric: ready' "$WORK/fabric.log" 2>/dev/null && break
	kill -0 "$FABRIC_PID" 2>/dev/null || fail "the fabric did not start: $(cat "$WORK/fabric.err")"
	sleep 0.1
done
grep -q '^fabric: ready' "$WORK/fabric.log" || fail "the fabric did not get ready"

TARGET_GID=fe80000000000000024e49fffe000004
SERVICE=0002c90200402bd4
run() {
	timeout 120 "$HARNESS" --ib "$SOCKET" --ip 192.0.2.2 --netmask 255.255.255.0 "$@" \
		>"$WORK/system.out" 2>&1 </dev/null || true
	tr -d '\r' <"$WORK/system.out" >"$WORK/system.txt" && mv "$WORK/system.txt" "$WORK/system.out"
}

run --san "ib_srp::::$TARGET_GID::$SERVICE:0:0000000000000000:024e49fffe000004" --lba 1000 --blocks 2048
grep -q '^san 16384 blocks of 512$' "$WORK/system.out" || fail "the SRP disk's capacity: $(cat "$WORK/system.out")"
want=$(dd if="$WORK/disk.img" bs=512 skip=1000 count=2048 2>/dev/null | sha256sum | cut -d' ' -f1)
grep -q "^read $want\$" "$WORK/system.out" || fail "1 MiB read over SRP did not match the image: $(cat "$WORK/system.out")"
grep -q '^cm: ready to use' "$WORK/fabric.log" || fail "the connection was never ready to use"
grep -q '^srp: login from ' "$WORK/fabric.log" || fail "the target saw no login"

run --set san-retries=0 --san "ib_srp::::$TARGET_GID::$SERVICE:0:0000000000000001:024e49fffe000004" --lba 0 --blocks 1
grep -q '^san failed' "$WORK/system.out" || fail "a login to another target port was not refused: $(cat "$WORK/system.out")"
grep -q '^srp: login for another target port' "$WORK/fabric.log" || fail "the target did not see the second login"
stop_pid "$FABRIC_PID"
FABRIC_PID=

# The capture, read as InfiniBand (capture.sh).
. "$(dirname "$0")/capture.sh"
capture_check_type
# The ConnectRequest: for the target's service from the adapter's GUID and
# reliable-connected queue pair, with its starting PSN, the full partition,
# a 2048-byte MTU and the path the subnet administration gave.
req=$(decode 'infiniband.mad.mgmtclass == 0x07 && infiniband.mad.attributeid == 0x0010' infiniband.lrh.slid \
	infiniband.lrh.dlid infiniband.bth.destqp infiniband.deth.q_key infiniband.mad.method infiniband.cm.req.serviceid \
	infiniband.cm.req.localcaguid infiniband.cm.req.transpsvctype infiniband.cm.req.pkey infiniband.cm.req.pppmtu \
	infiniband.cm.req.prim_locallid infiniband.cm.req.prim_remotelid infiniband.cm.req.prim_localgid \
	infiniband.cm.req.prim_remotegid infiniband.cm.req.localqpn infiniband.cm.req.startpsn | sed -n 1p)
[ "${req%|*|*}" = "2|4|0x000001|0x0000000080010000|0x03|0x0002c90200402bd4|0x024e49fffe000001|0x00|0xffff|0x04|2|4|fe80::24e:49ff:fe00:1|fe80::24e:49ff:fe00:4" ] ||
	fail "the ConnectRequest as tshark reads it: $req"
IFS='|' read -r _ _ _ _ _ _ _ _ _ _ _ _ _ _ host_qpn host_psn <<<"$req"
# The ConnectReply names the request's ID and the target's queue pair and
# PSN; the ReadyToUse carries both IDs.
rep=$(decode 'infiniband.mad.attributeid == 0x0013' infiniband.lrh.slid infiniband.lrh.dlid \
	infiniband.cm.rep.remotecommid infiniband.cm.rep.localqpn infiniband.cm.rep.startpsn infiniband.cm.rep.localcaguid | sed -n 1p)
IFS='|' read -r _ _ host_id _ _ _ <<<"$rep"
[ "$rep" = "4|2|$host_id|0x000060|0x123456|0x024e49fffe000004" ] && [ "$host_id" != 0x00000000 ] ||
	fail "the ConnectReply as tshark reads it: $rep"
rtu=$(decode 'infiniband.mad.attributeid == 0x0014' infiniband.lrh.slid infiniband.lrh.dlid infiniband.bth.destqp \
	infiniband.mad.method infiniband.cm.rtu.localcommid infiniband.cm.rtu.remotecommid | sed -n 1p)
[ "$rtu" = "2|4|0x000001|0x03|$host_id|0x5a5a0001" ] || fail "the ReadyToUse as tshark reads it: $rtu"
# Then the connection: the adapter's first SEND (the first command) goes to
# the queue pair and PSN the reply gave, the target's packets come to the
# request's queue pair from its PSN on, and its RDMA WRITEs carry one key.
first=$(decode 'infiniband.lrh.slid == 2 && infiniband.bth.opcode == 4' infiniband.lrh.dlid infiniband.bth.destqp \
	infiniband.bth.psn | sed -n 1p)
[ "$first" = "4|0x000060|$((0x123456))" ] || fail "the adapter's first SEND: $first"
to_host=$(decode 'infiniband.lrh.slid == 4 && infiniband.bth.opcode < 32' infiniband.bth.destqp infiniband.bth.psn | sed -n 1p)
[ "$to_host" = "$host_qpn|$((host_psn))" ] || fail "the target's first packet: $to_host (queue pair $host_qpn, PSN $host_psn)"
keys=$(decode 'infiniband.bth.opcode == 10' infiniband.reth.r_key | sort -u)
[ -n "$keys" ] && [ "$(wc -l <<<"$keys")" = 1 ] || fail "the RDMA WRITEs' keys: $keys"
echo "PASS"
