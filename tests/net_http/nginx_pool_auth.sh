#!/bin/bash
# nimb-host against nginx: Basic authentication (right and wrong
# credentials, the latter sent once), connections kept alive and reused
# within nginx's keep-alive period and not after, a 503 with Retry-After
# retried until the file appears, a redirect loop stopped, and disk reads
# by ranged requests (answered 206, and refused when nginx answers 200).
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/../net_dhcp/dnsmasq.sh"
. "$(dirname "$0")/nginx.sh"
BLOCK_HARNESS=$2

trap 'stop_pid "$NGINX_PID"; stop_servers; cleanup' EXIT

setup_namespace
mkdir -p "$WORK/www/secret" "$WORK/www/flip" "$WORK/www/norange" "$WORK/nginx"
printf 'the secret\n' >"$WORK/www/secret/file.txt"
printf 'one\n' >"$WORK/www/a.txt"
printf 'two\n' >"$WORK/www/b.txt"
printf 'three\n' >"$WORK/www/c.txt"
head -c 1049088 /dev/urandom >"$WORK/www/disk.img"
cp "$WORK/www/disk.img" "$WORK/www/norange/disk.img"
printf 'nimb:%s\n' "$(openssl passwd -apr1 'open sesame')" >"$WORK/nginx/htpasswd"
chmod -R a+rX "$WORK"
start_nginx "$(cat <<CONF
    log_format conn '\$connection "\$request" \$status';
    access_log $WORK/nginx/access.log conn;
    keepalive_timeout 2s;
CONF
)" "$(cat <<CONF
        location /secret/ { auth_basic "Nimb"; auth_basic_user_file $WORK/nginx/htpasswd; }
        location /flip/ { try_files \$uri @busy; }
        location @busy { add_header Retry-After 1 always; return 503; }
        location = /loop { return 302 /loop; }
        location /norange/ { max_ranges 0; }
CONF
)"

# The flipping file appears once nginx has answered 503 once.
(
	for _ in $(seq 300); do
		grep -q '"GET /flip/late.txt HTTP/1.1" 503' "$WORK/nginx/access.log" 2>/dev/null && break
		sleep 0.1
	done
	printf 'late but here\n' >"$WORK/www/flip/late.txt"
) &
FLIP_PID=$!

cat >"$WORK/fetch.nimb" <<'SCRIPT'
#!nimb
set net0/ip 192.0.2.2
set net0/netmask 255.255.255.0
ifopen net0
iflinkwait net0
imgfetch -n secret http://nimb:open%20sesame@192.0.2.1/secret/file.txt
imgfetch -n wrong http://nimb:guess@192.0.2.1/secret/file.txt || echo wrong refused
imgfetch -n nouser http://192.0.2.1/secret/file.txt || echo nouser refused
imgfetch -n a http://192.0.2.1/a.txt
imgfetch -n b http://192.0.2.1/b.txt
sleep 3
imgfetch -n c http://192.0.2.1/c.txt
imgfetch -n late http://192.0.2.1/flip/late.txt
imgfetch -n loop http://192.0.2.1/loop || echo loop refused
imgstat
SCRIPT
run_host "$WORK/fetch.nimb"
stop_pid "$FLIP_PID"
log=$WORK/nginx/access.log

grep -q "^secret : 11 bytes" "$WORK/system.out" || fail "the Basic-protected file was not fetched"
grep -q '"GET /secret/file.txt HTTP/1.1" 200' "$log" || fail "nginx did not serve the protected file"
grep -q "^wrong refused" "$WORK/system.out" || fail "wrong credentials were accepted"
grep -q "Permission denied" "$WORK/system.out" || fail "wrong credentials did not fail with EACCES"
grep -q "^nouser refused" "$WORK/system.out" || fail "a request without credentials was not refused"
# Right: 401 then 200; wrong: 401 and one more 401; none: a single 401.
n401=$(grep -c '"GET /secret/file.txt HTTP/1.1" 401' "$log")
[ "$n401" -eq 4 ] || fail "expected 4 answers 401 (credentials sent once each), got $n401"

conn() { sed -n "s|^\([0-9]*\) \"GET /$1 HTTP/1.1\" 200|\1|p" "$log"; }
ca=$(conn a.txt) cb=$(conn b.txt) cc=$(conn c.txt)
[ -n "$ca" ] && [ -n "$cb" ] && [ -n "$cc" ] || fail "the plain files were not all served"
[ "$ca" = "$cb" ] || fail "two fetches in the keep-alive period used connections $ca and $cb"
[ "$cb" != "$cc" ] || fail "a fetch after nginx's keep-alive period reused connection $cb"
# The authentication fetches and the first plain ones share connections too.
[ "$(cut -d' ' -f1 "$log" | sort -u | wc -l)" -lt "$(wc -l <"$log")" ] || fail "no connection was ever reused"

grep -q "^late : 14 bytes" "$WORK/system.out" || fail "the 503 was not retried until the file appeared"
grep -q '"GET /flip/late.txt HTTP/1.1" 503' "$log" || fail "nginx never answered 503"

grep -q "^loop refused" "$WORK/system.out" || fail "a redirect loop was followed"
nloop=$(grep -c '"GET /loop HTTP/1.1" 302' "$log")
[ "$nloop" -eq 11 ] || fail "a redirect loop made $nloop requests, not the first and ten redirects"

# Disk reads: blocks 5 to 12 of a 2049-block image.
want=$(dd if="$WORK/www/disk.img" bs=512 skip=5 count=8 2>/dev/null | sha256sum | cut -d' ' -f1)
ip netns exec "$NS" timeout 60 "$BLOCK_HARNESS" --tap "$TAP" --ip 192.0.2.2 --netmask 255.255.255.0 \
	--blockread http://192.0.2.1/disk.img --lba 5 --blocks 8 >"$WORK/system.out" 2>&1 </dev/null || true
grep -q "^capacity 2049 blocks of 512" "$WORK/system.out" || fail "the disk's capacity was not 2049 blocks"
grep -q "^read $want" "$WORK/system.out" || fail "the ranged read did not return blocks 5 to 12"
grep -q '"GET /disk.img HTTP/1.1" 206' "$log" || fail "nginx did not answer the ranged read with 206"
ip netns exec "$NS" timeout 60 "$BLOCK_HARNESS" --tap "$TAP" --ip 192.0.2.2 --netmask 255.255.255.0 \
	--blockread http://192.0.2.1/norange/disk.img --lba 5 --blocks 8 >"$WORK/system.out" 2>&1 </dev/null || true
grep -q "^block read failed" "$WORK/system.out" || fail "a ranged read answered 200 was taken"
grep -q '"GET /norange/disk.img HTTP/1.1" 200' "$log" || fail "nginx did not ignore the range"
echo "PASS"
