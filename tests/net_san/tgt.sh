#!/bin/bash
# SAN disks over iSCSI against tgt (tgtd in the foreground in the
# namespace, configured with tgtadm on its own control port): login without
# authentication, a write and read back checked against the backing file, a
# 64 MiB read checked by its digest, CHAP and mutual CHAP accepted, wrong
# secrets refused with the errors the initiator names, and the iBFT the
# session describes checked field by field by tests/net_san/tables.py.
. "$(dirname "$0")/../net/lib.sh"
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
run --set initiator-iqn=iqn.2026-01.test.nimb:client --san "$URI" --lba 100 --blocks 8 --write-pattern 7
expect "$CAPACITY" "the LUN's capacity was not 80 MiB"
expect "^written" "the write through iSCSI failed"
want=$(python3 -c 'import sys; sys.stdout.buffer.write(bytes((7 + i) % 256 for i in range(4096)))' | sha256sum | cut -d' ' -f1)
expect "^read $want" "the blocks read back were not those written"
got=$(dd if="$WORK/disk.img" bs=512 skip=100 count=8 2>/dev/null | sha256sum | cut -d' ' -f1)
[ "$got" = "$want" ] || fail "the backing file does not hold the written blocks"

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
run --set username=nimbuser --set password=nimbsecret1 --set reverse-username=nimbtarget \
	--set reverse-password=targetsecret2 --san "$URI" --lba 0 --blocks 1 --describe 1
expect "$CAPACITY" "mutual CHAP with the right secrets did not log in"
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
