#!/bin/bash
# Downloads 256 MiB by HTTP from nginx over a namespace's TAP, with
# nimb-host and with curl (-o /dev/null), alternately three times each;
# prints the medians and nimb-host's throughput as a ratio of curl's.  Run
# as root.
#   bench/http.sh [NIMB_HOST]   (default build/bench/nimb-host: cmake --preset bench && cmake --build --preset bench)
cd "$(dirname "$0")/.."
host=$(realpath "${1:-build/bench/nimb-host}")
[ -x "$host" ] || { echo "no $host: build the bench preset first"; exit 1; }
. tests/net/lib.sh "$host"
. tests/net_dhcp/dnsmasq.sh
. bench/lib.sh

MIB=256
NGINX_PID=
setup_namespace
mkdir -p "$WORK/www" "$WORK/nginx"
head -c $((MIB * 1024 * 1024)) /dev/urandom >"$WORK/www/file"
chmod -R a+rX "$WORK"
cat >"$WORK/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
user root;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $WORK/nginx; proxy_temp_path $WORK/nginx;
    fastcgi_temp_path $WORK/nginx; uwsgi_temp_path $WORK/nginx; scgi_temp_path $WORK/nginx;
    default_type application/octet-stream;
    server { listen 192.0.2.1:80; root $WORK/www; }
}
CONF
ip netns exec "$NS" nginx -c "$WORK/nginx/nginx.conf" >"$WORK/nginx/out" 2>&1 &
NGINX_PID=$!
for _ in $(seq 50); do
	[ -s "$WORK/nginx/nginx.pid" ] && break
	kill -0 "$NGINX_PID" 2>/dev/null || fail "nginx did not start: $(cat "$WORK/nginx/out")"
	sleep 0.1
done

curl_fetch() { CURL_SIZE=$(ip netns exec "$CLIENT_NS" curl -sS -o /dev/null -w '%{size_download}' http://192.0.2.1/file); }
curl_check() { [ "$CURL_SIZE" -eq $((MIB * 1024 * 1024)) ] || fail "curl did not fetch the file"; }
bench_client_namespace 'stop_pid "$NGINX_PID"'
bench_rounds http://192.0.2.1/file $((MIB * 1024 * 1024)) curl_fetch curl_check
bench_report "$MIB" 0.8
