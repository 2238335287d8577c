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
