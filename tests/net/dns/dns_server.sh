# Sourced after ../../net_dhcp/dnsmasq.sh: start_dns_server [OPTION...] is
# start_dnsmasq on the test's TAP with its DNS server on.
start_dns_server() {
	ip netns exec "$NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-ping \
		--interface="$TAP" --bind-interfaces --dhcp-leasefile="$WORK/leases" \
		--pid-file="$WORK/dnsmasq.pid" --log-dhcp --log-facility="$WORK/dnsmasq.log" "$@" \
		>"$WORK/dnsmasq.out" 2>&1 &
	DNSMASQ_PIDS+=($!)
	for _ in $(seq 50); do
		[ -s "$WORK/dnsmasq.pid" ] && return 0
		kill -0 "${DNSMASQ_PIDS[-1]}" 2>/dev/null || fail "dnsmasq did not start: $(cat "$WORK/dnsmasq.out")"
		sleep 0.1
	done
	fail "dnsmasq did not start"
}
