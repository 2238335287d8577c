#!/bin/bash
# nimb-host downloads from nginx: a gzip file of a few MiB and one of 200 MiB
# whose CRC and size imgextract checks, an empty file, a relative redirect
# followed, and a missing file refused.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/../net_dhcp/dnsmasq.sh"
. "$(dirname "$0")/nginx.sh"

trap 'stop_pid "$NGINX_PID"; stop_servers; cleanup' EXIT

setup_namespace
mkdir -p "$WORK/www/dir" "$WORK/nginx"
head -c 3000000 /dev/urandom >"$WORK/data"
gzip -n -c "$WORK/data" >"$WORK/www/big.gz"
printf 'small file contents\n' >"$WORK/www/dir/small.txt"
: >"$WORK/www/empty"
# Random bytes do not compress: the download is as large as the data.
head -c 209715200 /dev/urandom | gzip -1 -n >"$WORK/www/huge.gz"
chmod -R a+rX "$WORK"
start_nginx \
	"    access_log $WORK/nginx/access.log;" \
	"        location = /moved { return 302 dir/small.txt; }"

cat >"$WORK/fetch.nimb" <<'SCRIPT'
#!nimb
set net0/ip 192.0.2.2
set net0/netmask 255.255.255.0
ifopen net0
iflinkwait net0
imgfetch -n big http://192.0.2.1/big.gz
imgextract -k -n data big
imgfetch -n small http://192.0.2.1/moved
imgfetch -n empty http://192.0.2.1/empty
imgstat
imgfetch -n huge http://192.0.2.1/huge.gz
imgextract -n hugedata huge
imgstat hugedata
imgfetch http://192.0.2.1/missing.bin || echo missing refused
SCRIPT
run_host "$WORK/fetch.nimb"
size=$(stat -c %s "$WORK/www/big.gz")
grep -q "^big : $size bytes" "$WORK/system.out" || fail "big.gz not downloaded whole ($size bytes)"
grep -q "^data : 3000000 bytes" "$WORK/system.out" || fail "big.gz did not unpack to its 3000000 bytes"
grep -q "^small : 20 bytes" "$WORK/system.out" || fail "the redirect was not followed"
grep -q "^empty : 0 bytes" "$WORK/system.out" || fail "the empty file did not arrive empty"
grep -q "^hugedata : 209715200 bytes" "$WORK/system.out" || fail "huge.gz did not arrive whole or did not unpack"
grep -q "^missing refused" "$WORK/system.out" || fail "a missing file was not refused"
grep -q '"GET /big.gz HTTP/1.1" 200' "$WORK/nginx/access.log" || fail "nginx did not log the download"
grep -q '"GET /dir/small.txt HTTP/1.1" 200' "$WORK/nginx/access.log" || fail "nginx did not log the redirected fetch"
echo "PASS"
