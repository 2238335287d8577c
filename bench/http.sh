#!/bin/bash
# Downloads 256 MiB by HTTP from nginx over a namespace's TAP, with
# nimb-host and with curl (-o /dev/null, across a veth pair), alternately
# three times each; prints the medians and nimb-host's throughput as a ratio
# of curl's, first with the veth pair's offloads on (curl's kernel then
# moves 64 KiB segments), then with them off, where both clients handle
# frames of the link's MTU: that ratio is the one with a target.  Run as
# root.
#
# Where nimb-host's time goes (perf, offloads off): its own code is about a
# sixth of it; the rest is the kernel's: one read() per 1500-byte frame on
# the TAP, the server's segments cut and checksummed in software for a TAP
# without offloads, and the first touch of every page of the 256 MiB image
# (curl writes to /dev/null and keeps nothing).
#   bench/http.sh [NIMB_HOST]   (default build/bench/nimb-host: cmake --preset bench && cmake --build --preset bench)
cd "$(dirname "$0")/.."
host=$(realpath "${1:-build/bench/nimb-host}")
[ -x "$host" ] || { echo "no $host: build the bench preset first"; exit 1; }
. tests/net/lib.sh "$host"
. tests/net_dhcp/dnsmasq.sh
. tests/net_http/nginx.sh
. bench/lib.sh

MIB=256
setup_namespace
mkdir -p "$WORK/www" "$WORK/nginx"
head -c $((MIB * 1024 * 1024)) /dev/urandom >"$WORK/www/file"
chmod -R a+rX "$WORK"
trap 'stop_pid "$NGINX_PID"; cleanup' EXIT
start_nginx "    access_log off;" ""

curl_fetch() { CURL_SIZE=$(ip netns exec "$CLIENT_NS" curl -sS -o /dev/null -w '%{size_download}' http://192.0.2.1/file); }
curl_check() { [ "$CURL_SIZE" -eq $((MIB * 1024 * 1024)) ] || fail "curl did not fetch the file"; }
bench_client_namespace 'stop_pid "$NGINX_PID"'
command -v ethtool >/dev/null || fail "no ethtool (tools/install-deps.sh)"
echo "== veth offloads on (curl's kernel moves large segments)"
bench_offloads on
bench_rounds http://192.0.2.1/file $((MIB * 1024 * 1024)) curl_fetch curl_check
bench_report "$MIB" "-"
echo "== veth offloads off (frames of the link's MTU for both)"
bench_offloads off
bench_rounds http://192.0.2.1/file $((MIB * 1024 * 1024)) curl_fetch curl_check
bench_report "$MIB" 1.0
