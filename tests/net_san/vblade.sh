#!/bin/bash
# SAN disks over ATA over Ethernet against vblade on the namespace's side
# of the TAP: a write and read back checked against the image, a read
# checked by its digest, the aBFT checked by tests/net_san/tables.py, a
# sparse 3 TB image read past 2^28 sectors (48-bit commands), and a slot
# nobody serves failing in bounded time.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/../net/wire.sh"
HARNESS=$1
VBLADE_PID=
BIG_PID=

trap 'stop_pid "$VBLADE_PID"; stop_pid "$BIG_PID"; cleanup' EXIT

setup_namespace
head -c 8388608 /dev/urandom >"$WORK/disk.img"
truncate -s 3T "$WORK/big.img"
head -c 4096 /dev/urandom >"$WORK/tail.bin"
# The last 8 sectors of the 3 TB image.
dd if="$WORK/tail.bin" of="$WORK/big.img" bs=512 seek=$((3 * 1024 * 1024 * 1024 * 2 - 8)) conv=notrunc 2>/dev/null

start_vblade() {
	ip netns exec "$NS" vblade "$1" "$2" "$TAP" "$3" >"$WORK/vblade$1.log" 2>&1 &
}
start_vblade 3 1 "$WORK/disk.img"
VBLADE_PID=$!
start_vblade 4 2 "$WORK/big.img"
BIG_PID=$!
sleep 0.5

run() {
	ip netns exec "$NS" timeout 200 "$HARNESS" --tap "$TAP" --ip 192.0.2.2 --netmask 255.255.255.0 "$@" \
		>"$WORK/system.out" 2>&1 </dev/null || true
}
expect() {
	grep -q "$1" "$WORK/system.out" || fail "$2"
}

start_capture
run --san aoe:e3.1 --lba 100 --blocks 8 --write-pattern 9 --describe 1
stop_capture
expect "^san 16384 blocks of 512\$" "the AoE disk's capacity was not 8 MiB"
expect "^written" "the write over AoE failed"
want=$(python3 -c 'import sys; sys.stdout.buffer.write(bytes((9 + i) % 256 for i in range(4096)))' | sha256sum | cut -d' ' -f1)
expect "^read $want" "the blocks read back were not those written"
got=$(dd if="$WORK/disk.img" bs=512 skip=100 count=8 2>/dev/null | sha256sum | cut -d' ' -f1)
[ "$got" = "$want" ] || fail "the image does not hold the written blocks"
# On the wire (version 1, shelf 3, slot 1): a CONFIG query (command 1) to
# the broadcast address, IDENTIFY DEVICE (0xec) to the target that answered,
# and the write as WRITE SECTORS EXT (0x34; vblade's disk has 48-bit
# addressing) with the extended and write flags, at most 2 sectors a
# request: blocks 100, 102, 104 and 106.
mac=$(sed -n 's/^ready \(.*\)\r\?$/\1/p' "$WORK/system.out" | tr -d '\r')
AOE="eth.src == $mac && aoe.version == 1 && aoe.response == 0 && aoe.major == 3 && aoe.minor == 1"
wire_has "$AOE && aoe.cmd == 1 && eth.dst == ff:ff:ff:ff:ff:ff" "no CONFIG query to the broadcast address"
wire_has "$AOE && aoe.cmd == 0 && aoe.ata.cmd == 0xec && eth.dst != ff:ff:ff:ff:ff:ff" "no IDENTIFY DEVICE to the target"
for lba in 100 102 104 106; do
	wire_has "$AOE && aoe.cmd == 0 && aoe.ata.cmd == 0x34 && aoe.aflags.e == 1 && aoe.aflags.w == 1 && aoe.lba == $lba && aoe.sector_count == 2" \
		"no 2-sector WRITE SECTORS EXT at block $lba"
done
wire_none "$AOE && aoe.cmd == 0 && aoe.sector_count > 2" "a request of more than 2 sectors"
grep '^table aBFT ' "$WORK/system.out" | cut -d' ' -f3 | tr -d '\r' >"$WORK/abft.hex"
[ -s "$WORK/abft.hex" ] || fail "no aBFT was installed"
python3 "$(dirname "$0")/tables.py" abft "$WORK/abft.hex" shelf=3 slot=1 \
	mac="$(sed -n 's/^ready \(.*\)\r\?$/\1/p' "$WORK/system.out" | tr -d '\r')" || fail "the aBFT did not describe the disk"

want=$(dd if="$WORK/disk.img" bs=512 skip=1000 count=2048 2>/dev/null | sha256sum | cut -d' ' -f1)
run --san aoe:e3.1 --lba 1000 --blocks 2048
expect "^read $want" "1 MiB read over AoE did not match the image"

want=$(sha256sum <"$WORK/tail.bin" | cut -d' ' -f1)
run --san aoe:e4.2 --lba $((3 * 1024 * 1024 * 1024 * 2 - 8)) --blocks 8
expect "^san $((3 * 1024 * 1024 * 1024 * 2)) blocks of 512\$" "the 3 TB disk was not sized by its 48-bit capacity"
expect "^read $want" "the last sectors of the 3 TB disk were not read"

run --set san-retries=0 --san aoe:e9.9 --lba 0 --blocks 1
expect "^san failed" "a slot nobody serves was registered"
echo "PASS"
