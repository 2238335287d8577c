#!/bin/bash
# nimb-host against lighttpd: Digest authentication through mod_auth with
# an htdigest file (the right password succeeds, a wrong one fails with
# EACCES after one answer to the challenge), and a CGI whose output
# lighttpd sends chunked, in the uneven pieces the script writes; the
# bytes are a gzip file that imgextract checks by CRC and size.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/../net_dhcp/dnsmasq.sh"

LIGHTTPD_PID=
trap 'stop_pid "$LIGHTTPD_PID"; stop_servers; cleanup' EXIT

setup_namespace
mkdir -p "$WORK/www/secret" "$WORK/lighttpd"
printf 'digest secret\n' >"$WORK/www/secret/file.txt"
head -c 700000 /dev/urandom >"$WORK/data"
gzip -n -c "$WORK/data" >"$WORK/lighttpd/data.gz"
ha1=$(printf 'nimb:nimb realm:open sesame' | openssl dgst -md5 -r | cut -d' ' -f1)
printf 'nimb:nimb realm:%s\n' "$ha1" >"$WORK/lighttpd/htdigest"
cat >"$WORK/www/pieces.cgi" <<CGI
#!/usr/bin/python3
# The file in pieces of uneven sizes, each flushed on its own.
import sys, time
data = open("$WORK/lighttpd/data.gz", "rb").read()
out = sys.stdout.buffer
out.write(b"Content-Type: application/octet-stream\r\n\r\n")
out.flush()
sizes = [1, 7, 4093, 2, 65536, 333, 17, 1460, 9000, 3]
at = i = 0
while at < len(data):
    n = sizes[i % len(sizes)]
    out.write(data[at:at + n])
    out.flush()
    at += n
    i += 1
    if i % 4 == 0:
        time.sleep(0.002)
CGI
chmod -R a+rX "$WORK"
chmod a+x "$WORK/www/pieces.cgi"
cat >"$WORK/lighttpd/lighttpd.conf" <<CONF
server.modules = ("mod_auth", "mod_authn_file", "mod_cgi", "mod_accesslog")
server.bind = "192.0.2.1"
server.port = 80
server.document-root = "$WORK/www"
server.errorlog = "$WORK/lighttpd/error.log"
server.stream-response-body = 2
accesslog.filename = "$WORK/lighttpd/access.log"
auth.backend = "htdigest"
auth.backend.htdigest.userfile = "$WORK/lighttpd/htdigest"
auth.require = ( "/secret/" => ( "method" => "digest", "realm" => "nimb realm", "require" => "valid-user" ) )
cgi.assign = ( ".cgi" => "" )
CONF
ip netns exec "$NS" lighttpd -D -f "$WORK/lighttpd/lighttpd.conf" >"$WORK/lighttpd/out" 2>&1 &
LIGHTTPD_PID=$!
for _ in $(seq 50); do
	ip netns exec "$NS" bash -c 'exec 3<>/dev/tcp/192.0.2.1/80' 2>/dev/null && break
	kill -0 "$LIGHTTPD_PID" 2>/dev/null || fail "lighttpd did not start: $(cat "$WORK/lighttpd/out")"
	sleep 0.1
done

# lighttpd really sends the CGI's output chunked (curl shows it raw).
ip netns exec "$NS" curl -s -D "$WORK/cgi.headers" -o /dev/null http://192.0.2.1/pieces.cgi
grep -qi '^transfer-encoding: chunked' "$WORK/cgi.headers" || fail "lighttpd did not send the CGI output chunked"
: >"$WORK/lighttpd/access.log"

cat >"$WORK/fetch.nimb" <<'SCRIPT'
#!nimb
set net0/ip 192.0.2.2
set net0/netmask 255.255.255.0
ifopen net0
iflinkwait net0
imgfetch -n secret http://nimb:open%20sesame@192.0.2.1/secret/file.txt
imgfetch -n wrong http://nimb:guess@192.0.2.1/secret/file.txt || echo wrong refused
imgfetch -n cgi http://192.0.2.1/pieces.cgi
imgextract -k -n data cgi
imgstat
SCRIPT
run_host "$WORK/fetch.nimb"
log=$WORK/lighttpd/access.log
grep -q "^secret : 14 bytes" "$WORK/system.out" || fail "the Digest-protected file was not fetched"
grep -q '"GET /secret/file.txt HTTP/1.1" 200' "$log" || fail "lighttpd did not serve the protected file"
grep -q "^wrong refused" "$WORK/system.out" || fail "a wrong password was accepted"
grep -q "Permission denied" "$WORK/system.out" || fail "a wrong password did not fail with EACCES"
n401=$(grep -c '"GET /secret/file.txt HTTP/1.1" 401' "$log")
[ "$n401" -eq 3 ] || fail "expected 3 answers 401 (credentials sent once each), got $n401"
size=$(stat -c %s "$WORK/lighttpd/data.gz")
grep -q "^cgi : $size bytes" "$WORK/system.out" || fail "the chunked CGI output was not $size bytes"
grep -q "^data : 700000 bytes" "$WORK/system.out" || fail "the CGI output did not unpack whole (CRC or size)"
echo "PASS"
