# Sourced after ../net/lib.sh: dnsmasq servers stopped by PID, and
# nimb-host runs of a script image on the TAP.
DNSMASQ_PIDS=()

stop_servers() {
	local pid
	for pid in "${DNSMASQ_PIDS[@]}"; do
		stop_pid "$pid"
	done
	DNSMASQ_PIDS=()
}
trap 'stop_servers; cleanup' EXIT

# start_dnsmasq INTERFACE [OPTION...] in the test's namespace; no DNS
# (port=0, unless DNSMASQ_PORT), no ping before offering, lease file and log in the work folder.
start_dnsmasq() {
	local interface=$1 name=dnsmasq${#DNSMASQ_PIDS[@]}
	shift
	ip netns exec "$NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --port="${DNSMASQ_PORT:-0}" --no-ping \
		--interface="$interface" --bind-interfaces --dhcp-leasefile="$WORK/leases" \
		--pid-file="$WORK/$name.pid" --log-dhcp --log-facility="$WORK/dnsmasq.log" "$@" \
		>"$WORK/$name.out" 2>&1 &
	DNSMASQ_PIDS+=($!)
	for _ in $(seq 50); do
		[ -s "$WORK/$name.pid" ] && return 0
		kill -0 "${DNSMASQ_PIDS[-1]}" 2>/dev/null || fail "dnsmasq did not start: $(cat "$WORK/$name.out")"
		sleep 0.1
	done
	fail "dnsmasq did not start"
}

# run_host SCRIPT: nimb-host on the TAP until it ends (at most 60 s);
# its output is in system.out, its status in SYSTEM_RC.
run_host() {
	ip netns exec "$NS" timeout 60 "$HARNESS" --tap "$TAP" "$1" >"$WORK/system.out" 2>&1 </dev/null &
	SYSTEM_PID=$!
	wait_system
	tr -d '\r' <"$WORK/system.out" >"$WORK/system.txt" && mv "$WORK/system.txt" "$WORK/system.out"
}
