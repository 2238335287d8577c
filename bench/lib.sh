# Sourced by the download benchmarks after ../tests/net/lib.sh and
# setup_namespace: nimb-host and curl fetch the same file alternately three
# times each, and the medians and their ratio are printed.  curl runs on a
# second namespace's side of a veth pair to the first, so both clients cross
# a link rather than the loopback.
CLIENT_NS=nimbcl$$

now() { date +%s.%N; }

# bench_client_namespace STOP: the client's namespace; STOP is what the exit
# trap runs before it removes that namespace and the test's own.
bench_client_namespace() {
	ip netns add "$CLIENT_NS"
	trap "$1; ip netns del \"\$CLIENT_NS\" 2>/dev/null; cleanup" EXIT
	ip -n "$NS" link add veth$$ type veth peer name vcl$$ netns "$CLIENT_NS"
	ip -n "$NS" addr add 198.51.100.1/24 dev veth$$
	ip -n "$NS" link set veth$$ up
	ip -n "$CLIENT_NS" addr add 198.51.100.2/24 dev vcl$$
	ip -n "$CLIENT_NS" link set vcl$$ up
	ip -n "$CLIENT_NS" link set lo up
	ip -n "$CLIENT_NS" route add 192.0.2.0/24 via 198.51.100.1
}

# bench_offloads on|off: segmentation and receive offloads of both ends of
# the veth pair.  With them on, curl's kernel moves 64 KiB segments across
# the pair while nimb-host, on the TAP, handles every 1500-byte frame itself;
# off, both see frames of the link's MTU.
bench_offloads() {
	ip netns exec "$NS" ethtool -K "veth$$" tso "$1" gso "$1" gro "$1" >/dev/null
	ip netns exec "$CLIENT_NS" ethtool -K "vcl$$" tso "$1" gso "$1" gro "$1" >/dev/null
}

# bench_rounds URL BYTES FETCH CHECK: nimb-host's run is timed whole, less
# the median of runs that only bring the link up; FETCH (timed) has curl
# fetch URL from the client's namespace, and CHECK (not timed) checks that
# curl had BYTES bytes.  The times are in NIMB_TIMES and CURL_TIMES.
bench_rounds() {
	local url=$1 bytes=$2 fetch=$3 check=$4 start end base round idle=()
	cat >"$WORK/idle.nimb" <<'SCRIPT'
#!nimb
set net0/ip 192.0.2.2
set net0/netmask 255.255.255.0
ifopen net0
iflinkwait net0
SCRIPT
	{ cat "$WORK/idle.nimb"; printf 'imgfetch -n file %s\nimgstat\n' "$url"; } >"$WORK/fetch.nimb"
	for _ in 1 2 3; do
		start=$(now); run_host "$WORK/idle.nimb"; end=$(now)
		idle+=("$(python3 -c "print($end - $start)")")
	done
	base=$(python3 -c "import statistics, sys; print(statistics.median(map(float, sys.argv[1:])))" "${idle[@]}")
	NIMB_TIMES=()
	CURL_TIMES=()
	for round in 1 2 3; do
		start=$(now); run_host "$WORK/fetch.nimb"; end=$(now)
		grep -q "^file : $bytes bytes" "$WORK/system.out" || fail "nimb-host did not fetch the file"
		NIMB_TIMES+=("$(python3 -c "print($end - $start - $base)")")
		start=$(now)
		"$fetch"
		end=$(now)
		"$check"
		CURL_TIMES+=("$(python3 -c "print($end - $start)")")
		echo "round $round: nimb-host ${NIMB_TIMES[-1]} s, curl ${CURL_TIMES[-1]} s"
	done
}

# bench_report MIB TARGET: the medians of the rounds, and the ratio of
# nimb-host's throughput to curl's against TARGET.
bench_report() {
	python3 - "${NIMB_TIMES[*]}" "${CURL_TIMES[*]}" "$1" "$2" <<'PY'
import statistics, sys
nimb = statistics.median(float(t) for t in sys.argv[1].split())
curl = statistics.median(float(t) for t in sys.argv[2].split())
mib = int(sys.argv[3])
print("median nimb-host %.3f s (%.1f MiB/s), curl %.3f s (%.1f MiB/s)" % (nimb, mib / nimb, curl, mib / curl))
print("ratio %.2f (nimb-host throughput / curl's; target >= %s)" % (curl / nimb, sys.argv[4]))
PY
}
