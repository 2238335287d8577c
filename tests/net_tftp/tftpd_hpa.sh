#!/bin/bash
# nimb-host downloads from tftpd-hpa (run in the namespace, not as a
# service): a gzip file whose CRC and size imgextract checks, a file of more
# than 65536 blocks of 512 bytes (the block number rolls over), and the
# error texts of a missing and of an unreadable file.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/tftpd.sh"

setup_namespace
mkdir -p "$WORK/tftp"
head -c 2000000 /dev/urandom >"$WORK/tftp/data"
gzip -n -c "$WORK/tftp/data" >"$WORK/tftp/small.gz"
# 65536 blocks of 512 bytes are 32 MiB.
head -c $((33 * 1024 * 1024 + 100)) /dev/urandom | gzip -n -1 -c >"$WORK/tftp/big.gz"
printf 'secret\n' >"$WORK/tftp/closed"
chmod -R a+rX "$WORK"
chmod 600 "$WORK/tftp/closed"
# The server caps the block size at 512 so that the big file rolls over.
start_tftpd "$WORK/tftp" --blocksize 512

cat >"$WORK/fetch.nimb" <<'SCRIPT'
#!nimb
set net0/ip 192.0.2.2
set net0/netmask 255.255.255.0
ifopen net0
iflinkwait net0
imgfetch -n small tftp://192.0.2.1/small.gz
imgextract -k -n data small
imgfetch -n big tftp://192.0.2.1/big.gz
imgextract -k -n bigdata big
imgstat
imgfetch tftp://192.0.2.1/missing.bin || echo missing refused
imgfetch tftp://192.0.2.1/closed || echo closed refused
SCRIPT
run_host "$WORK/fetch.nimb"
size=$(stat -c %s "$WORK/tftp/small.gz")
grep -q "^small : $size bytes" "$WORK/system.out" || fail "small.gz not downloaded whole ($size bytes)"
grep -q "^data : 2000000 bytes" "$WORK/system.out" || fail "small.gz did not unpack to its bytes"
size=$(stat -c %s "$WORK/tftp/big.gz")
grep -q "^big : $size bytes" "$WORK/system.out" || fail "big.gz not downloaded whole ($size bytes)"
grep -q "^bigdata : $((33 * 1024 * 1024 + 100)) bytes" "$WORK/system.out" || fail "big.gz did not unpack to its bytes"
grep -q "^tftp://192.0.2.1/missing.bin... No such file or directory" "$WORK/system.out" || fail "no error text for the missing file"
grep -q "^missing refused" "$WORK/system.out" || fail "a missing file was not refused"
# tftpd-hpa refuses it with code 0 ("Permission denied" as its text), which
# is not one of the codes that have a meaning of their own.
grep -q "^tftp://192.0.2.1/closed... Operation not supported" "$WORK/system.out" ||
	fail "no error text for the unreadable file"
grep -q "^closed refused" "$WORK/system.out" || fail "an unreadable file was not refused"
echo "PASS"
