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

# nimb-host's run is timed whole, less the median of runs that only bring
# the link up.
cat >"$WORK/idle.nimb" <<'SCRIPT'
#!nimb
set net0/ip 192.0.2.2
set net0/netmask 255.255.255.0
ifopen net0
iflinkwait net0
SCRIPT
{ cat "$WORK/idle.nimb"; printf 'imgfetch -n file http://192.0.2.1/file\nimgstat\n'; } >"$WORK/fetch.nimb"
now() { date +%s.%N; }
idle=()
for _ in 1 2 3; do
	start=$(now); run_host "$WORK/idle.nimb"; end=$(now)
	idle+=("$(python3 -c "print($end - $start)")")
done
base=$(python3 -c "import statistics, sys; print(statistics.median(map(float, sys.argv[1:])))" "${idle[@]}")

# curl runs on a second namespace's side of a veth pair to the first, so
# both clients cross a link rather than the loopback.
ns2=nimbcl$$
ip netns add "$ns2"
trap 'stop_pid "$NGINX_PID"; ip netns del "$ns2" 2>/dev/null; cleanup' EXIT
ip -n "$NS" link add veth$$ type veth peer name vcl$$ netns "$ns2"
ip -n "$NS" addr add 198.51.100.1/24 dev veth$$
ip -n "$NS" link set veth$$ up
ip -n "$ns2" addr add 198.51.100.2/24 dev vcl$$
ip -n "$ns2" link set vcl$$ up
ip -n "$ns2" link set lo up
ip -n "$ns2" route add 192.0.2.0/24 via 198.51.100.1

nimb_times=()
curl_times=()
for round in 1 2 3; do
	start=$(now); run_host "$WORK/fetch.nimb"; end=$(now)
	grep -q "^file : $((MIB * 1024 * 1024)) bytes" "$WORK/system.out" || fail "nimb-host did not fetch the file"
	nimb_times+=("$(python3 -c "print($end - $start - $base)")")
	start=$(now)
	size=$(ip netns exec "$ns2" curl -sS -o /dev/null -w '%{size_download}' http://192.0.2.1/file)
	end=$(now)
	[ "$size" -eq $((MIB * 1024 * 1024)) ] || fail "curl did not fetch the file"
	curl_times+=("$(python3 -c "print($end - $start)")")
	echo "round $round: nimb-host ${nimb_times[-1]} s, curl ${curl_times[-1]} s"
done
python3 - "${nimb_times[*]}" "${curl_times[*]}" "$MIB" <<'PY'
import statistics, sys
nimb = statistics.median(float(t) for t in sys.argv[1].split())
curl = statistics.median(float(t) for t in sys.argv[2].split())
mib = int(sys.argv[3])
print("median nimb-host %.3f s (%.1f MiB/s), curl %.3f s (%.1f MiB/s)" % (nimb, mib / nimb, curl, mib / curl))
print("ratio %.2f (nimb-host throughput / curl's; target >= 0.8)" % (curl / nimb))
PY
