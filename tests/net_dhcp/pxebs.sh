#!/bin/bash
# dnsmasq as DHCP server and PXE boot server (two pxe-service entries with
# boot files, so it serves them itself on port 4011): its offer carries the
# PXE menu and is registered as "proxydhcp" without a port-4011 exchange;
# "pxebs" then asks the listed boot server for each type and registers its
# answer as "pxebs"; a type nobody lists fails without sending anything.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/dnsmasq.sh"

setup_namespace
start_dnsmasq "$TAP" --dhcp-range=192.0.2.100,192.0.2.150 \
	"--pxe-service=X86-64_EFI,Nimb boot,bootfile" "--pxe-service=X86-64_EFI,Other boot,other"

# dnsmasq numbers its own services 0x8000, 0x8001 and lists them in 43.8
# in network order; the client sends and compares server types least
# significant byte first, so 0x8000 is asked for as 0x0080.
cat >"$WORK/script.nimb" <<'SCRIPT'
#!nimb
dhcp net0
show proxydhcp/43.6:hex
show proxydhcp/43.8:hex
show proxydhcp/vendor-class
echo stage pxebs
pxebs net0 0x0080
show pxebs/filename
show pxebs/next-server
show pxebs/43.71:hex
pxebs net0 0x0180
show pxebs/filename
echo stage unlisted
pxebs net0 0x0280 || echo unlisted failed
show pxebs/filename
SCRIPT
start_capture
run_host "$WORK/script.nimb"
stop_capture
[ "$SYSTEM_RC" -eq 0 ] || fail "nimb-host ended with $SYSTEM_RC"

out=$WORK/system.out
# ProxyDHCP information from the DHCP server's own offer: discovery control
# 3 (no broadcast, no multicast) and both boot servers at 192.0.2.1.
grep -qx 'proxydhcp/43.6:hex = 03' "$out" || fail "no discovery control in proxydhcp"
grep -qx 'proxydhcp/43.8:hex = 80:00:01:c0:00:02:01:80:01:01:c0:00:02:01' "$out" || fail "no boot servers in proxydhcp"
grep -qx 'proxydhcp/vendor-class:string = PXEClient' "$out" || fail "no PXEClient vendor class in proxydhcp"
first_4011=$(grep -n '\.4011' "$WORK/capture.txt" | head -n 1 | cut -d: -f1)
[ -n "$first_4011" ] || fail "no boot-server exchange on port 4011"
# The only exchanges before pxebs are DISCOVER/OFFER and REQUEST/ACK on 67/68.
[ "$(head -n $((first_4011 - 1)) "$WORK/capture.txt" | grep -c 'BOOTP/DHCP')" -eq 4 ] ||
	fail "unexpected DHCP traffic before the boot-server requests"

# Each type's answer replaces the last "pxebs" block.
sed -n '/^stage pxebs/,/^stage unlisted/p' "$out" >"$WORK/pxebs.txt"
grep -q '^PXEBS (net0 type 128)\.*.* ok$' "$WORK/pxebs.txt" || fail "pxebs 0x0080 did not succeed"
grep -qx 'pxebs/filename:string = bootfile.0' "$WORK/pxebs.txt" || fail "no boot file from the boot server"
grep -qx 'pxebs/next-server:ipv4 = 192.0.2.1' "$WORK/pxebs.txt" || fail "no next server from the boot server"
grep -qx 'pxebs/43.71:hex = 80:00:00:00' "$WORK/pxebs.txt" || fail "the boot item does not echo the type and layer 0"
grep -q '^PXEBS (net0 type 384)\.*.* ok$' "$WORK/pxebs.txt" || fail "pxebs 0x0180 did not succeed"
grep -qx 'pxebs/filename:string = other.0' "$WORK/pxebs.txt" || fail "no boot file for the second type"

# A type without a listed server and without broadcast discovery: nothing
# to ask, and the earlier answer stays.
sed -n '/^stage unlisted/,$p' "$out" >"$WORK/unlisted.txt"
grep -qx 'unlisted failed' "$WORK/unlisted.txt" || fail "pxebs of an unlisted type did not fail"
grep -qx 'pxebs/filename:string = other.0' "$WORK/unlisted.txt" || fail "the last pxebs block was lost"

# Every boot-server request went to the listed server's port 4011 from
# the leased address, and was answered from there: two types, two pairs.
address=$(sed -n 's/^.*DHCPACK(.*) \(192\.0\.2\.[0-9]*\) .*/\1/p' "$WORK/dnsmasq.log" | head -n 1)
[ -n "$address" ] || fail "no DHCPACK in the server's log"
[ "$(grep -c "$address\.68 > 192\.0\.2\.1\.4011: BOOTP/DHCP, Request" "$WORK/capture.txt")" -eq 2 ] ||
	fail "not two requests to the boot server: $(grep 4011 "$WORK/capture.txt")"
[ "$(grep -c "192\.0\.2\.1\.4011 > $address\.68: BOOTP/DHCP, Reply" "$WORK/capture.txt")" -eq 2 ] ||
	fail "not two replies from the boot server"
echo "PASS"
