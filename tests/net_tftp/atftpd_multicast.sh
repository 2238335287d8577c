#!/bin/bash
# nimb-host downloads by multicast TFTP from atftpd: a "tftm" download, an
# "mtftp" download from its MTFTP service, and an "mtftp" download that,
# with no MTFTP service on the link (only tftpd-hpa), falls back to plain
# TFTP.  Each file is gzip, so imgextract checks its CRC and size.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/tftpd.sh"

ATFTPD=$(command -v atftpd || echo /opt/nimb-tools/atftpd/usr/sbin/atftpd)
[ -x "$ATFTPD" ] || fail "atftpd is missing (tools/install-deps.sh unpacks it)"

setup_namespace
# atftpd sends to the group by the route to it.
ip -n "$NS" route add 224.0.0.0/4 dev "$TAP"
mkdir -p "$WORK/tftp"
head -c 1500000 /dev/urandom >"$WORK/tftp/data"
gzip -n -c "$WORK/tftp/data" >"$WORK/tftp/file.gz"
# The group and port the "mtftp" client listens on.
printf 'file.gz 239.255.1.1 3001\n' >"$WORK/mtftp.conf"
chmod -R a+rX "$WORK"

cat >"$WORK/fetch.nimb" <<'SCRIPT'
#!nimb
set net0/ip 192.0.2.2
set net0/netmask 255.255.255.0
ifopen net0
iflinkwait net0
imgfetch -n tftm tftm://192.0.2.1/file.gz
imgextract -k -n tftmdata tftm
imgfetch -n mtftp mtftp://192.0.2.1/file.gz
imgextract -k -n mtftpdata mtftp
imgstat
SCRIPT

ip netns exec "$NS" "$ATFTPD" --daemon --no-fork --user root --group root --bind-address 192.0.2.1 \
	--mcast-addr 239.255.0.0-255 --mcast-port 1758 --mcast-ttl 1 --mtftp "$WORK/mtftp.conf" \
	--mtftp-port 1759 "$WORK/tftp" \
	>"$WORK/atftpd.out" 2>&1 </dev/null &
TFTPD_PIDS+=($!)
wait_udp_port 69 atftpd
wait_udp_port 1759 atftpd
start_capture
run_host "$WORK/fetch.nimb"
stop_capture
size=$(stat -c %s "$WORK/tftp/file.gz")
for name in tftm mtftp; do
	grep -q "^$name : $size bytes" "$WORK/system.out" ||
		fail "the $name download did not arrive whole ($size bytes)"
	grep -q "^${name}data : 1500000 bytes" "$WORK/system.out" || fail "the $name download did not unpack"
done
grep -q "192.0.2.1.[0-9]* > 239.255.0.[0-9]*.1758: UDP" "$WORK/capture.txt" || fail "no TFTM data to the group"
grep -q "192.0.2.1.[0-9]* > 239.255.1.1.3001: UDP" "$WORK/capture.txt" || fail "no MTFTP data to the group"
stop_tftpds

# No MTFTP service: after its time-outs the client asks port 69.
start_tftpd "$WORK/tftp"
cat >"$WORK/fallback.nimb" <<'SCRIPT'
#!nimb
set net0/ip 192.0.2.2
set net0/netmask 255.255.255.0
ifopen net0
iflinkwait net0
imgfetch -n mtftp mtftp://192.0.2.1/file.gz
imgextract -k -n mtftpdata mtftp
imgstat
SCRIPT
run_host "$WORK/fallback.nimb"
grep -q "^mtftp : $size bytes" "$WORK/system.out" || fail "the fallback download did not arrive whole"
grep -q "^mtftpdata : 1500000 bytes" "$WORK/system.out" || fail "the fallback download did not unpack"
echo "PASS"
