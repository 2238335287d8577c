#!/bin/bash
# nimb-host downloads from dnsmasq's TFTP server: a gzip file of a few MiB
# whose CRC and size imgextract checks (gzip made them), a missing file
# refused, and, after DHCP, a bare file name fetched from the next server.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/../net_dhcp/dnsmasq.sh"

setup_namespace
mkdir -p "$WORK/tftp"
head -c 3000000 /dev/urandom >"$WORK/tftp/data"
gzip -n -c "$WORK/tftp/data" >"$WORK/tftp/big.gz"
printf 'small file contents\n' >"$WORK/tftp/small.txt"
# dnsmasq serves as nobody: the files must be world-readable.
chmod -R a+rX "$WORK" "$WORK/tftp"
start_dnsmasq "$TAP" --enable-tftp --tftp-root="$WORK/tftp" --dhcp-range=192.0.2.100,192.0.2.150 \
	--dhcp-boot=small.txt,,192.0.2.1

cat >"$WORK/static.nimb" <<'SCRIPT'
#!nimb
set net0/ip 192.0.2.2
set net0/netmask 255.255.255.0
ifopen net0
iflinkwait net0
imgfetch -n big tftp://192.0.2.1/big.gz
imgextract -k -n data big
imgstat
imgfetch tftp://192.0.2.1/missing.bin || echo missing refused
SCRIPT
run_host "$WORK/static.nimb"
size=$(stat -c %s "$WORK/tftp/big.gz")
grep -q "^big : $size bytes" "$WORK/system.out" || fail "big.gz not downloaded whole ($size bytes)"
grep -q "^data : 3000000 bytes" "$WORK/system.out" || fail "big.gz did not unpack to its 3000000 bytes"
grep -q "^missing refused" "$WORK/system.out" || fail "a missing file was not refused"
grep -q "sent .*/big.gz to 192.0.2.2" "$WORK/dnsmasq.log" || fail "the server did not log the transfer"

cat >"$WORK/dhcp.nimb" <<'SCRIPT'
#!nimb
dhcp
imgfetch small.txt
imgstat
SCRIPT
run_host "$WORK/dhcp.nimb"
grep -q "^small.txt : 20 bytes" "$WORK/system.out" || fail "the boot file was not fetched from the next server"
echo "PASS"
