# Sourced by the fabric tests: the capture the fabric wrote ($WORK/ib.pcap)
# must be of link type 247 (InfiniBand).  This tshark has no mapping for
# that type, so a copy is read as the first user type handed to its
# InfiniBand dissector; decode FILTER FIELD... prints the fields of the
# matching packets, separated by "|".
capture_check_type() {
	[ "$(od -An -tu4 -j20 -N4 "$WORK/ib.pcap" | tr -d ' ')" = 247 ] || fail "the capture is not of link type 247"
	python3 - "$WORK/ib.pcap" "$WORK/ib-user.pcap" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
struct.pack_into("<I", data, 20, 147)
open(sys.argv[2], "wb").write(data)
PY
}

decode() {
	local filter=$1
	shift
	tshark -o 'uat:user_dlts:"User 0 (DLT=147)","infiniband","0","","0",""' -r "$WORK/ib-user.pcap" \
		-Y "$filter" -T fields -E separator='|' "${@/#/-e}" 2>/dev/null
}

# The link-local GID of a port GUID (16 hex digits) as tshark prints it.
capture_gid() {
	python3 -c 'import ipaddress, sys; print(ipaddress.IPv6Address(bytes.fromhex("fe80000000000000" + sys.argv[1])))' "$1"
}

# capture_check_ipoib GUID QPN: the IPoIB run as the fabric saw the adapter
# whose port GUID (16 hex digits) and IPoIB queue pair are given.
capture_check_ipoib() {
	local gid got
	gid=$(capture_gid "$1")
	# The broadcast join: a subnet administration Set of MCMemberRecord
	# from LID 2 to the subnet manager's general services queue pair,
	# with the MGID, PortGID and JoinState bits, the partition's full
	# key, full member.
	got=$(decode 'infiniband.mad.attributeid == 0x0038 && infiniband.mad.method == 0x02' \
		infiniband.lrh.slid infiniband.lrh.dlid infiniband.bth.destqp infiniband.deth.q_key \
		infiniband.mad.mgmtclass infiniband.mad.classversion infiniband.sa.componentmask \
		infiniband.mcmemberrecord.mgid infiniband.mcmemberrecord.portgid infiniband.mcmemberrecord.p_key \
		infiniband.mcmemberrecord.joinstate | head -n 1)
	[ "$got" = "2|1|0x000001|0x0000000080010000|0x03|0x02|0x0000000000010003|ff12:401b:ffff::ffff:ffff|$gid|0xffff|0x01" ] ||
		fail "the join as tshark reads it: $got"
	# The agent's answer to the subnet manager's Set: on lane 15, the new
	# LID and the port Active.
	decode 'infiniband.mad.attributeid == 0x0015 && infiniband.mad.method == 0x81' infiniband.lrh.vl \
		infiniband.lrh.slid infiniband.portinfo.lid infiniband.portinfo.mastersmlid infiniband.portinfo.portstate |
		grep -qx '0x0f|2|0x0002|0x0001|0x04' || fail "no PortInfo answer with the port active"
	# After the join, broadcasts go to the group's MLID and GID with its
	# Q_Key.
	decode 'infiniband.lrh.slid == 2 && infiniband.lrh.dlid == 0xc001' infiniband.grh.dgid infiniband.bth.destqp \
		infiniband.deth.q_key infiniband.deth.srcqp |
		grep -qx "ff12:401b:ffff::ffff:ffff|0xffffff|0x000000000000000b|$(printf '0x%08x' "$(($2))")" ||
		fail "no broadcast to the group"
	# The path to the gateway is asked for by DGID and SGID, and the
	# download goes to the LID the answer gave.
	decode 'infiniband.mad.attributeid == 0x0035 && infiniband.mad.method == 0x01' infiniband.lrh.dlid \
		infiniband.sa.componentmask | grep -qx '1|0x000000000000000c' || fail "no path record query"
	decode 'infiniband.lrh.slid == 2 && infiniband.lrh.dlid == 3' infiniband.bth.destqp infiniband.deth.q_key |
		sort -u | grep -qx '0x000050|0x000000000000000b' || fail "nothing unicast to the gateway"
}

# capture_check_srp GUID: the SRP login and reads of the adapter whose port
# GUID (16 hex digits) is given.
capture_check_srp() {
	local gid req rep rtu first to_host keys host_qpn host_psn host_id
	gid=$(capture_gid "$1")
	# The ConnectRequest: for the target's service from the adapter's GUID
	# and reliable-connected queue pair, with its starting PSN, the full
	# partition, a 2048-byte MTU and the path the subnet administration
	# gave.
	req=$(decode 'infiniband.mad.mgmtclass == 0x07 && infiniband.mad.attributeid == 0x0010' infiniband.lrh.slid \
		infiniband.lrh.dlid infiniband.bth.destqp infiniband.deth.q_key infiniband.mad.method infiniband.cm.req.serviceid \
		infiniband.cm.req.localcaguid infiniband.cm.req.transpsvctype infiniband.cm.req.pkey infiniband.cm.req.pppmtu \
		infiniband.cm.req.prim_locallid infiniband.cm.req.prim_remotelid infiniband.cm.req.prim_localgid \
		infiniband.cm.req.prim_remotegid infiniband.cm.req.localqpn infiniband.cm.req.startpsn | sed -n 1p)
	[ "${req%|*|*}" = "2|4|0x000001|0x0000000080010000|0x03|0x0002c90200402bd4|0x$1|0x00|0xffff|0x04|2|4|$gid|fe80::24e:49ff:fe00:4" ] ||
		fail "the ConnectRequest as tshark reads it: $req"
	IFS='|' read -r _ _ _ _ _ _ _ _ _ _ _ _ _ _ host_qpn host_psn <<<"$req"
	# The ConnectReply names the request's ID and the target's queue pair
	# and PSN; the ReadyToUse carries both IDs.
	rep=$(decode 'infiniband.mad.attributeid == 0x0013' infiniband.lrh.slid infiniband.lrh.dlid \
		infiniband.cm.rep.remotecommid infiniband.cm.rep.localqpn infiniband.cm.rep.startpsn infiniband.cm.rep.localcaguid | sed -n 1p)
	IFS='|' read -r _ _ host_id _ _ _ <<<"$rep"
	[ "$rep" = "4|2|$host_id|0x000060|0x123456|0x024e49fffe000004" ] && [ "$host_id" != 0x00000000 ] ||
		fail "the ConnectReply as tshark reads it: $rep"
	rtu=$(decode 'infiniband.mad.attributeid == 0x0014' infiniband.lrh.slid infiniband.lrh.dlid infiniband.bth.destqp \
		infiniband.mad.method infiniband.cm.rtu.localcommid infiniband.cm.rtu.remotecommid | sed -n 1p)
	[ "$rtu" = "2|4|0x000001|0x03|$host_id|0x5a5a0001" ] || fail "the ReadyToUse as tshark reads it: $rtu"
	# Then the connection: the adapter's first SEND (the first command)
	# goes to the queue pair and PSN the reply gave, the target's packets
	# come to the request's queue pair from its PSN on, and its RDMA
	# WRITEs carry one key.
	first=$(decode 'infiniband.lrh.slid == 2 && infiniband.bth.opcode == 4' infiniband.lrh.dlid infiniband.bth.destqp \
		infiniband.bth.psn | sed -n 1p)
	[ "$first" = "4|0x000060|$((0x123456))" ] || fail "the adapter's first SEND: $first"
	to_host=$(decode 'infiniband.lrh.slid == 4 && infiniband.bth.opcode < 32' infiniband.bth.destqp infiniband.bth.psn | sed -n 1p)
	[ "$to_host" = "$host_qpn|$((host_psn))" ] || fail "the target's first packet: $to_host (queue pair $host_qpn, PSN $host_psn)"
	keys=$(decode 'infiniband.bth.opcode == 10' infiniband.reth.r_key | sort -u)
	[ -n "$keys" ] && [ "$(wc -l <<<"$keys")" = 1 ] || fail "the RDMA WRITEs' keys: $keys"
}
