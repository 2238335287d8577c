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
. "$(dirname "$0")/fabric.sh"

trap 'stop_pid "$FABRIC_PID"; cleanup' EXIT

setup_namespace
srp_disk
fabric_start --srp-disk "$WORK/disk.img"

srp_run "$HARNESS" --ib "$SOCKET" --san "$(srp_root_path 0000000000000000)" --lba 1000 --blocks 2048
srp_check_read 1000 2048

srp_run "$HARNESS" --ib "$SOCKET" --set san-retries=0 --san "$(srp_root_path 0000000000000001)" --lba 0 --blocks 1
grep -q '^san failed' "$WORK/system.out" || fail "a login to another target port was not refused: $(cat "$WORK/system.out")"
grep -q '^srp: login for another target port' "$WORK/fabric.log" || fail "the target did not see the second login"
fabric_stop

# The capture, read as InfiniBand (capture.sh).
. "$(dirname "$0")/capture.sh"
capture_check_type
capture_check_srp 024e49fffe000001
echo "PASS"
