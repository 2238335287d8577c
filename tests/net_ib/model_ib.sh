#!/bin/bash
# model_ib.sh NIMB_HOST_MODELS MODEL NODE_GUID: the product's driver on the
# InfiniBand adapter's register model MODEL, whose port 1 stands on the
# scripted fabric (fabric.py) as the software adapter does in ipoib.sh and
# srp.sh.  The subnet manager must bring the port up through the model's
# firmware and ibstat show it active; IPoIB gets a lease from dnsmasq and
# fetches 4.5 MiB from nginx, closes, reopens and does it again
# (fabric.sh); then nimb-net-harness's work on the same model reads 1 MiB
# of the fabric's SRP disk by the ib_srp root path, digest checked, with
# its boot firmware table (sBFT) built and checked field by field.  The
# fabric's capture is read back with tshark as in the software adapter's
# tests; the ConnectRequest must carry the model's node GUID (16 hex
# digits).
#
# model_ib.sh NIMB_HOST_MODELS MODEL datagrams ERROR: for an adapter whose
# driver makes datagram queue pairs only (no reliable connection, no
# RDMA), which therefore has no SRP to show: the IPoIB part and its capture
# checks, and an SRP root path refused before any connection request with
# ERROR (ENOTSUP or EINVAL, the error the adapter's driver gives a
# reliable-connected queue pair).
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/../net_dhcp/dnsmasq.sh"
. "$(dirname "$0")/../net_http/nginx.sh"
. "$(dirname "$0")/fabric.sh"
MODEL=$2
NODE_GUID=$3
MODE=
if [ "$NODE_GUID" = datagrams ]; then
	MODE=datagrams
	NODE_GUID=
	case ${4:?the error of the refusal} in
	ENOTSUP) REFUSAL="Operation not supported" ;;
	EINVAL) REFUSAL="Invalid argument" ;;
	*) echo "model_ib.sh: unknown error $4" >&2; exit 2 ;;
	esac
fi

trap 'stop_pid "$FABRIC_PID"; stop_pid "$NGINX_PID"; stop_servers; cleanup' EXIT

setup_namespace
ipoib_servers
srp_disk
fabric_start --srp-disk "$WORK/disk.img"

ipoib_run "$HARNESS" --fabric "$SOCKET" --model "$MODEL:fabric"
ipoib_check
! grep -q "^$MODEL model:" "$WORK/system.out" || fail "the model found the driver at fault: $(grep "^$MODEL model:" "$WORK/system.out")"
grep -q '^sm: port state [12]$' "$WORK/fabric.log" || fail "the subnet manager's sweep did not find the reopened port"
# ibstat: port 1 closed before and after, then open and active as LID 2 in
# the fabric's subnet, with the IPoIB queue pair of net0.
[ "$(grep -c '^inf0: .* port 1 (closed)$' "$WORK/system.out")" -ge 2 ] || fail "ibstat with the device closed: $(cat "$WORK/system.out")"
grep -A1 '^inf0: .* port 1 (open)$' "$WORK/system.out" | sed -n 2p | grep -qx '  \[Link:up LID 2 prefix fe800000:00000000\]' ||
	fail "ibstat once configured: $(grep -A4 '(open)$' "$WORK/system.out")"
GUID=$(sed -n 's/^inf0: \([0-9a-f]\{8\}\):\([0-9a-f]\{8\}\) .*(open)$/\1\2/p' "$WORK/system.out" | head -n 1)
QPN=$(sed -n '/^inf0: .*(open)$/,/^[^ ]/s/^  QPN \(0x[0-9a-f]*\) .* net0$/\1/p' "$WORK/system.out" | head -n 1)
[ -n "$GUID" ] && [ -n "$QPN" ] || fail "ibstat shows no port GUID or IPoIB queue pair: $(cat "$WORK/system.out")"

if [ "$MODE" = datagrams ]; then
	# The SRP root path is refused at once: no reliable connection here.
	srp_run "$HARNESS" --fabric "$SOCKET" --model "$MODEL:fabric" --harness --wait-link 20 \
		--san "$(srp_root_path 0000000000000000)" --lba 1000 --blocks 8
	grep -Eq "^san failed: $REFUSAL( |\$)" "$WORK/system.out" ||
		fail "the SRP root path was not refused with $4: $(cat "$WORK/system.out")"
	! grep -q '^cm: ' "$WORK/fabric.log" || fail "a connection was asked for: $(grep '^cm: ' "$WORK/fabric.log")"
	fabric_stop
	. "$(dirname "$0")/capture.sh"
	capture_check_type
	capture_check_ipoib "$GUID" "$QPN"
	echo "PASS"
	exit 0
fi

srp_run "$HARNESS" --fabric "$SOCKET" --model "$MODEL:fabric" --harness --wait-link 20 --describe 1 \
	--san "$(srp_root_path 0000000000000000)" --lba 1000 --blocks 2048
srp_check_read 1000 2048
# The sBFT: its header, the sub-table offsets, LUN 0, the initiator port
# (no extension, the port's GUID) and the target's, the port's GID, the
# target's GID and service, the port's partition key; bytes summing to 0.
sbft=$(sed -n 's/^table sBFT \([0-9a-f]*\)$/\1/p' "$WORK/system.out")
[ -n "$sbft" ] || fail "no sBFT installed: $(cat "$WORK/system.out")"
python3 - "$sbft" "$GUID" "$TARGET_GID" "$SERVICE" <<'PY' || fail "the sBFT: $sbft"
import struct, sys
t, guid, target_gid, service = bytes.fromhex(sys.argv[1]), *sys.argv[2:]
want = {
    "signature": (t[0:4], b"sBFT"),
    "length": (struct.unpack_from("<I", t, 4)[0], 136),
    "revision": (t[8], 1),
    "offsets": (struct.unpack_from("<HHH", t, 36), (48, 56, 88)),
    "lun": (t[48:56], bytes(8)),
    "initiator": (t[56:72], bytes(8) + bytes.fromhex(guid)),
    "target": (t[72:88], bytes(8) + bytes.fromhex("024e49fffe000004")),
    "source gid": (t[88:104], bytes.fromhex("fe80000000000000" + guid)),
    "destination gid": (t[104:120], bytes.fromhex(target_gid)),
    "service": (t[120:128], bytes.fromhex(service)),
    "p_key": (struct.unpack_from("<H", t, 128)[0], 0xFFFF),
    "checksum": (sum(t) & 0xFF, 0),
}
bad = [k for k, (got, exp) in want.items() if got != exp]
if len(t) != 136 or bad:
    sys.exit("sBFT fields wrong: %s" % bad)
PY
fabric_stop

. "$(dirname "$0")/capture.sh"
capture_check_type
capture_check_ipoib "$GUID" "$QPN"
capture_check_srp "$GUID" "$NODE_GUID"
echo "PASS"
