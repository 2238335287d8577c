#!/bin/bash
# Downloads 64 MiB by TFTP from tftpd-hpa over a namespace's TAP, with
# nimb-host and with curl's TFTP client at the same block size (1432, what
# nimb-host asks for), alternately three times each; prints the medians and
# nimb-host's throughput as a ratio of curl's.  Run as root.
#   bench/tftp.sh [NIMB_HOST]   (default build/bench/nimb-host: cmake --preset bench && cmake --build --preset bench)
cd "$(dirname "$0")/.."
host=$(realpath "${1:-build/bench/nimb-host}")
[ -x "$host" ] || { echo "no $host: build the bench preset first"; exit 1; }
. tests/net/lib.sh "$host"
. tests/net_tftp/tftpd.sh

setup_namespace
mkdir -p "$WORK/tftp"
head -c $((64 * 1024 * 1024)) /dev/urandom >"$WORK/tftp/file"
chmod -R a+rX "$WORK"
start_tftpd "$WORK/tftp"

# nimb-host's run is timed whole, less the median of runs that only bring
# the link up.
cat >"$WORK/idle.nimb" <<'SCRIPT'
#!nimb
set net0/ip 192.0.2.2
set net0/netmask 255.255.255.0
ifopen net0
iflinkwait net0
SCRIPT
{ cat "$WORK/idle.nimb"; printf 'imgfetch -n file tftp://192.0.2.1/file\nimgstat\n'; } >"$WORK/fetch.nimb"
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
trap 'stop_tftpds; ip netns del "$ns2" 2>/dev/null; cleanup' EXIT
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
	grep -q "^file : 67108864 bytes" "$WORK/system.out" || fail "nimb-host did not fetch the file"
	nimb_times+=("$(python3 -c "print($end - $start - $base)")")
	start=$(now)
	ip netns exec "$ns2" curl -sS --tftp-blksize 1432 -o "$WORK/curl.out" tftp://192.0.2.1/file
	end=$(now)
	[ "$(stat -c %s "$WORK/curl.out")" -eq 67108864 ] || fail "curl did not fetch the file"
	curl_times+=("$(python3 -c "print($end - $start)")")
	echo "round $round: nimb-host ${nimb_times[-1]} s, curl ${curl_times[-1]} s"
done
python3 - "${nimb_times[*]}" "${curl_times[*]}" <<'PY'
import statistics, sys
nimb = statistics.median(float(t) for t in sys.argv[1].split())
curl = statistics.median(float(t) for t in sys.argv[2].split())
mib = 64
print("median nimb-host %.3f s (%.1f MiB/s), curl %.3f s (%.1f MiB/s)" % (nimb, mib / nimb, curl, mib / curl))
print("ratio %.2f (nimb-host throughput / curl's; target >= 0.9)" % (curl / nimb))
PY
