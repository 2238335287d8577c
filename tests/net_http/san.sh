#!/bin/bash
# SAN devices over HTTP against nginx: a disk image's capacity and a
# ranged read through the device; an ISO9660 image seen as a CD-ROM with
# 2048-byte blocks; two URIs of which only one answers; a server that
# ignores ranges, an image of 1 byte and a read past the end refused; and a
# named parameter set posted as a form to a small server that checks the
# body it received.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/nginx.sh"
HARNESS=$1
FORM_PID=

trap 'stop_pid "$FORM_PID"; stop_pid "$NGINX_PID"; cleanup' EXIT

setup_namespace
mkdir -p "$WORK/www/norange"
head -c 1048576 /dev/urandom >"$WORK/www/disk.img"
cp "$WORK/www/disk.img" "$WORK/www/norange/disk.img"
printf 'x' >"$WORK/www/tiny.img"
# 64 sectors of 2048 bytes with a primary volume descriptor at sector 16.
head -c 131072 /dev/urandom >"$WORK/www/cd.iso"
printf '\001CD001\001' | dd of="$WORK/www/cd.iso" bs=1 seek=32768 conv=notrunc 2>/dev/null
chmod -R a+rX "$WORK"
start_nginx "$(cat <<CONF
    log_format plain '"\$request" \$status';
    access_log $WORK/nginx/access.log plain;
CONF
)" "$(cat <<CONF
        location /norange/ { max_ranges 0; }
CONF
)"
log=$WORK/nginx/access.log

run() {
	ip netns exec "$NS" timeout 120 "$HARNESS" --tap "$TAP" --ip 192.0.2.2 --netmask 255.255.255.0 "$@" \
		>"$WORK/system.out" 2>&1 </dev/null || true
}
expect() {
	grep -q "$1" "$WORK/system.out" || fail "$2: $(cat "$WORK/system.out")"
}

want=$(dd if="$WORK/www/disk.img" bs=512 skip=100 count=16 2>/dev/null | sha256sum | cut -d' ' -f1)
run --san http://192.0.2.1/disk.img --lba 100 --blocks 16
expect "^san 2048 blocks of 512\$" "the disk's capacity was not 2048 blocks of 512"
expect "^read $want" "the read through the SAN device did not return blocks 100 to 115"
grep -q '"GET /disk.img HTTP/1.1" 206' "$log" || fail "nginx did not answer the read with 206"

want=$(dd if="$WORK/www/cd.iso" bs=2048 skip=3 count=2 2>/dev/null | sha256sum | cut -d' ' -f1)
run --san http://192.0.2.1/cd.iso --lba 3 --blocks 2
expect "^san 64 blocks of 2048 cdrom\$" "the ISO image was not a CD-ROM of 64 blocks"
expect "^read $want" "CD-ROM blocks 3 and 4 were not read"

# The first URI names a server that never answers: the second path is the
# one that becomes ready, and it carries the disk.  (Which of two answering
# servers' paths is ready first is a race the device does not decide.)
want=$(dd if="$WORK/www/disk.img" bs=512 count=1 2>/dev/null | sha256sum | cut -d' ' -f1)
run --san http://192.0.2.99/disk.img --san http://192.0.2.1/disk.img --lba 0 --blocks 1
expect "^san 2048 blocks of 512\$" "the working path was not used"
expect "^read $want" "block 0 was not read over the working path"

run --san http://192.0.2.1/norange/disk.img --lba 0 --blocks 1
expect "^san failed" "a read answered without its range was taken"
grep -q '"GET /norange/disk.img HTTP/1.1" 200' "$log" || fail "nginx did not ignore the range"
run --san http://192.0.2.1/tiny.img --lba 0 --blocks 1
expect "^san failed" "an image of 1 byte was registered"
grep -q "^san [0-9]" "$WORK/system.out" && fail "an image of 1 byte was registered"
run --san http://192.0.2.1/disk.img --lba 2047 --blocks 2
expect "^san 2048 blocks of 512\$" "the disk was not registered"
expect "^san failed" "a read past the end was sent"

# The form: a one-request server that records the request's body.
ip netns exec "$NS" python3 - "$WORK/form.body" <<'PY' &
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        open(sys.argv[1], "wb").write(self.headers.get("Content-Type", "").encode() + b"\n" + body)
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
    def log_message(self, *args):
        pass
http.server.HTTPServer(("192.0.2.1", 8080), H).handle_request()
PY
FORM_PID=$!
for _ in $(seq 50); do
	ip netns exec "$NS" ss -ltn | grep -q 192.0.2.1:8080 && break
	sleep 0.1
done
run --param "name=a b&c" --param "line=x
Host: y" --param "plus=1+1=2" --fetch "http://192.0.2.1:8080/boot##params=form"
expect "^fetch http://192.0.2.1:8080/boot##params=form: ok 2 bytes" "the form was not posted"
wait "$FORM_PID" 2>/dev/null || true
FORM_PID=
printf 'application/x-www-form-urlencoded\nname=a%%20b%%26c&line=x%%0AHost%%3A%%20y&plus=1%%2B1%%3D2' >"$WORK/form.want"
cmp -s "$WORK/form.body" "$WORK/form.want" || fail "the server received another form: $(cat "$WORK/form.body")"
python3 -c 'import sys, urllib.parse; q = urllib.parse.parse_qs(open(sys.argv[1]).read().split("\n", 1)[1]); assert q == {"name": ["a b&c"], "line": ["x\nHost: y"], "plus": ["1+1=2"]}, q' "$WORK/form.body" \
	|| fail "the form did not decode to the parameters"
echo "PASS"
