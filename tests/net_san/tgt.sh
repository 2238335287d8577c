#!/bin/bash
# SAN disks over iSCSI against tgt (tgtd in the foreground in the
# namespace, configured with tgtadm on its own control port): login without
# authentication, a write and read back checked against the backing file, a
# 64 MiB read checked by its digest, CHAP and mutual CHAP accepted, wrong
# secrets refused with the errors the initiator names, and the iBFT the
# session describes checked field by field by tests/net_san/tables.py.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/../net/wire.sh"
HARNESS=$1
TGTD_PID=
CP=$(( ($$ % 20000) + 1000 ))
IQN=iqn.2026-01.test.nimb:disk

trap 'stop_pid "$TGTD_PID" KILL; cleanup' EXIT

setup_namespace
truncate -s 80M "$WORK/disk.img"
head -c 67108864 /dev/urandom | dd of="$WORK/disk.img" bs=1M seek=8 conv=notrunc 2>/dev/null

ip netns exec "$NS" tgtd -f --control-port "$CP" --iscsi portal=192.0.2.1:3260 >"$WORK/tgtd.log" 2>&1 &
TGTD_PID=$!
adm() { ip netns exec "$NS" tgtadm -C "$CP" --lld iscsi "$@"; }
for _ in $(seq 50); do
	adm --mode target --op show >/dev/null 2>&1 && break
	sleep 0.1
done
adm --mode target --op new --tid 1 --targetname "$IQN" || fail "tgtd did not take the target: $(cat "$WORK/tgtd.log")"
adm --mode logicalunit --op new --tid 1 --lun 1 --backing-store "$WORK/disk.img"
adm --mode target --op bind --tid 1 --initiator-address ALL

run() {
	ip netns exec "$NS" timeout 200 "$HARNESS" --tap "$TAP" --ip 192.0.2.2 --netmask 255.255.255.0 \
		--set hostname=nimbclient "$@" \
		>"$WORK/system.out" 2>&1 </dev/null || true
}
expect() {
	grep -q "$1" "$WORK/system.out" || fail "$2"
}
URI="iscsi:192.0.2.1:::1:$IQN"
# 80 MiB in 512-byte blocks.
CAPACITY="^san 163840 blocks of 512\$"

# No authentication: a pattern written at block 100 is in the backing file.
start_capture
run --set initiator-iqn=iqn.2026-01.test.nimb:client --san "$URI" --lba 100 --blocks 8 --write-pattern 7
stop_capture
expect "$CAPACITY" "the LUN's capacity was not 80 MiB"
expect "^written" "the write through iSCSI failed"
want=$(python3 -c 'import sys; sys.stdout.buffer.write(bytes((7 + i) % 256 for i in range(4096)))' | sha256sum | cut -d' ' -f1)
expect "^read $want" "the blocks read back were not those written"
got=$(dd if="$WORK/disk.img" bs=512 skip=100 count=8 2>/dev/null | sha256sum | cut -d' ' -f1)
[ "$got" = "$want" ] || fail "the backing file does not hold the written blocks"
# On the wire: the login request (opcode 0x03) names initiator and target,
# a normal session and no authentication; the write is WRITE (10) at block
# 100 for 8 blocks on LUN 1.
LOGIN="ip.src == 192.0.2.2 && tcp.dstport == 3260 && iscsi.opcode == 0x03"
for key in InitiatorName=iqn.2026-01.test.nimb:client "TargetName=$IQN" SessionType=Normal AuthMethod=None; do
	wire_has "$LOGIN && iscsi.keyvalue == \"$key\"" "no login request with $key"
done
wire_has "ip.src == 192.0.2.2 && iscsi.opcode == 0x01 && scsi.lun == 1 && scsi_sbc.opcode == 0x2a && scsi_sbc.rdwr10.lba == 100 && scsi_sbc.rdwr10.xferlen == 8" \
	"no WRITE (10) of blocks 100 to 107 on LUN 1"

# 64 MiB in one read (split into requests by the SAN layer's maximum).
want=$(dd if="$WORK/disk.img" bs=1M skip=8 count=64 2>/dev/null | sha256sum | cut -d' ' -f1)
run --san "$URI" --lba 16384 --blocks 131072
expect "^read $want" "the 64 MiB read did not match the backing file"

# One-way CHAP: the right secret logs in, a wrong one is refused by the
# target (authentication failure, class 2 detail 1).
adm --mode account --op new --user nimbuser --password nimbsecret1
adm --mode account --op bind --tid 1 --user nimbuser
run --set username=nimbuser --set password=nimbsecret1 --san "$URI" --lba 0 --blocks 1
expect "$CAPACITY" "CHAP with the right secret did not log in"
grep -q nimbsecret1 "$WORK/system.out" && fail "the CHAP secret was printed"
run --set username=nimbuser --set password=wrongsecret --san "$URI" --lba 0 --blocks 1
# EPERM with uniq 1 of the initiator: the target's authentication failure.
expect "^san failed: .*/4160618f)" "a wrong CHAP secret was not refused as an authentication failure"
# Offered only "None", tgt rejects the key: EPROTO with uniq 6.
run --san "$URI" --lba 0 --blocks 1
expect "^san failed: .*/43606698)" "a target that wants CHAP did not refuse a login without credentials"

# Mutual CHAP: the target proves it knows the reverse secret.
adm --mode account --op new --user nimbtarget --password targetsecret2
adm --mode account --op bind --tid 1 --user nimbtarget --outgoing
start_capture
run --set username=nimbuser --set password=nimbsecret1 --set reverse-username=nimbtarget \
	--set reverse-password=targetsecret2 --san "$URI" --lba 0 --blocks 1 --describe 1
stop_capture
expect "$CAPACITY" "mutual CHAP with the right secrets did not log in"
# CHAP only (reverse credentials are set), with MD5 (algorithm 5), the
# initiator's name and response, and its own challenge for the target;
# neither secret crosses the wire.
for key in AuthMethod=CHAP CHAP_A=5 CHAP_N=nimbuser; do
	wire_has "$LOGIN && iscsi.keyvalue == \"$key\"" "no login request with $key"
done
for key in CHAP_R CHAP_I CHAP_C; do
	wire_has "$LOGIN && iscsi.keyvalue matches \"^$key=\"" "no login request with $key"
done
wire_has "ip.dst == 192.0.2.2 && iscsi.opcode == 0x23 && iscsi.keyvalue == \"CHAP_N=nimbtarget\"" \
	"the target's login response did not answer the challenge as nimbtarget"
grep -qa 'nimbsecret1\|targetsecret2' "$WORK/capture.pcap" && fail "a secret crossed the wire"
grep '^table iBFT ' "$WORK/system.out" | cut -d' ' -f3 | tr -d '\r' >"$WORK/ibft.hex"
[ -s "$WORK/ibft.hex" ] || fail "no iBFT was installed"
python3 "$(dirname "$0")/tables.py" ibft "$WORK/ibft.hex" initiator=iqn.2026-01.invalid.nimb:nimbclient \
	target="$IQN" target-ip=192.0.2.1 port=3260 lun=0001000000000000 nic-ip=192.0.2.2 prefix=24 origin=1 \
	mac="$(sed -n 's/^ready \(.*\)\r\?$/\1/p' "$WORK/system.out" | tr -d '\r')" \
	chap=2 chap-name=nimbuser chap-secret=nimbsecret1 rchap-name=nimbtarget rchap-secret=targetsecret2 \
	|| fail "the iBFT did not describe the session"
run --set username=nimbuser --set password=nimbsecret1 --set reverse-username=nimbtarget \
	--set reverse-password=notthetarget3 --san "$URI" --lba 0 --blocks 1
# EACCES with uniq 2: the target's CHAP_R did not prove the reverse secret.
expect "^san failed: .*/0260628f)" "a target that does not know the reverse secret was used"
grep -q "secret" "$WORK/system.out" && fail "a secret was printed"
echo "PASS"
