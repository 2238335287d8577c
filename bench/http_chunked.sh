#!/bin/bash
# Downloads 256 MiB by HTTP from lighttpd over a namespace's TAP with
# nimb-host, once as a plain file (Content-Length) and once as a CGI's
# output, which lighttpd sends chunked, alternately ROUNDS times each
# (default 5); curl fetches the chunked form too, to show what the server
# can send.  Prints the medians and the chunked download's throughput as a
# ratio of the plain one's.  The host's page memory moves pages when a block
# grows; the firmware copies, which the buffer's growth by half again keeps
# in proportion to the size (a unit test bounds the reallocations).  Run as
# root.  MIB=N downloads N MiB instead.
#   bench/http_chunked.sh [NIMB_HOST]   (default build/bench/nimb-host: cmake --preset bench && cmake --build --preset bench)
cd "$(dirname "$0")/.."
host=$(realpath "${1:-build/bench/nimb-host}")
[ -x "$host" ] || { echo "no $host: build the bench preset first"; exit 1; }
. tests/net/lib.sh "$host"
. tests/net_dhcp/dnsmasq.sh
. bench/lib.sh

MIB=${MIB:-256}
BYTES=$((MIB * 1024 * 1024))
LIGHTTPD_PID=
setup_namespace
mkdir -p "$WORK/www" "$WORK/lighttpd"
head -c "$BYTES" /dev/urandom >"$WORK/www/file"
cat >"$WORK/www/chunked.cgi" <<CGI
#!/bin/sh
printf 'Content-Type: application/octet-stream\r\n\r\n'
exec cat "$WORK/www/file"
CGI
chmod -R a+rX "$WORK"
chmod a+x "$WORK/www/chunked.cgi"
cat >"$WORK/lighttpd/lighttpd.conf" <<CONF
server.modules = ("mod_cgi")
server.bind = "192.0.2.1"
server.port = 80
server.document-root = "$WORK/www"
server.errorlog = "$WORK/lighttpd/error.log"
server.stream-response-body = 2
cgi.assign = ( ".cgi" => "" )
CONF
trap 'stop_pid "$LIGHTTPD_PID"; cleanup' EXIT
ip netns exec "$NS" lighttpd -D -f "$WORK/lighttpd/lighttpd.conf" >"$WORK/lighttpd/out" 2>&1 &
LIGHTTPD_PID=$!
for _ in $(seq 50); do
	ip netns exec "$NS" bash -c 'exec 3<>/dev/tcp/192.0.2.1/80' 2>/dev/null && break
	kill -0 "$LIGHTTPD_PID" 2>/dev/null || fail "lighttpd did not start: $(cat "$WORK/lighttpd/out")"
	sleep 0.1
done
ip netns exec "$NS" curl -s -r 0-0 -D "$WORK/cgi.headers" -o /dev/null http://192.0.2.1/chunked.cgi || true
grep -qi '^transfer-encoding: chunked' "$WORK/cgi.headers" || fail "lighttpd did not send the CGI output chunked"

cat >"$WORK/idle.nimb" <<'SCRIPT'
#!nimb
set net0/ip 192.0.2.2
set net0/netmask 255.255.255.0
ifopen net0
iflinkwait net0
SCRIPT
for form in file chunked.cgi; do
	{ cat "$WORK/idle.nimb"; printf 'imgfetch -n file http://192.0.2.1/%s\nimgstat\n' "$form"; } >"$WORK/$form.nimb"
done
idle=()
for _ in 1 2 3; do
	start=$(now); run_host "$WORK/idle.nimb"; end=$(now)
	idle+=("$(python3 -c "print($end - $start)")")
done
base=$(python3 -c "import statistics, sys; print(statistics.median(map(float, sys.argv[1:])))" "${idle[@]}")
timed_host() {
	local start end
	start=$(now); run_host "$WORK/$1.nimb"; end=$(now)
	grep -q "^file : $BYTES bytes" "$WORK/system.out" || fail "nimb-host did not fetch $1 whole"
	python3 -c "print($end - $start - $base)"
}
PLAIN=() CHUNKED=() CURL=()
for round in $(seq "${ROUNDS:-5}"); do
	PLAIN+=("$(timed_host file)")
	CHUNKED+=("$(timed_host chunked.cgi)")
	start=$(now)
	size=$(ip netns exec "$NS" curl -sS -o /dev/null -w '%{size_download}' http://192.0.2.1/chunked.cgi)
	end=$(now)
	[ "$size" -eq "$BYTES" ] || fail "curl fetched $size bytes of the chunked form"
	CURL+=("$(python3 -c "print($end - $start)")")
	echo "round $round: plain ${PLAIN[-1]} s, chunked ${CHUNKED[-1]} s, curl chunked ${CURL[-1]} s"
done
python3 - "${PLAIN[*]}" "${CHUNKED[*]}" "${CURL[*]}" "$MIB" <<'PY'
import statistics, sys
plain, chunked, curl = (statistics.median(float(t) for t in a.split()) for a in sys.argv[1:4])
mib = int(sys.argv[4])
print("median nimb-host plain %.3f s (%.1f MiB/s), chunked %.3f s (%.1f MiB/s); curl chunked %.3f s (%.1f MiB/s)"
      % (plain, mib / plain, chunked, mib / chunked, curl, mib / curl))
print("ratio %.2f (chunked throughput / plain's; target >= 0.9)" % (plain / chunked))
PY
