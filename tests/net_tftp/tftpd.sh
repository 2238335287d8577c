# Sourced after ../net/lib.sh: TFTP servers in the namespace stopped by PID,
# and nimb-host runs of a script image on the TAP.
TFTPD_PIDS=()

stop_tftpds() {
	local pid
	for pid in "${TFTPD_PIDS[@]}"; do
		stop_pid "$pid"
	done
	TFTPD_PIDS=()
}
trap 'stop_tftpds; cleanup' EXIT

# Waits until something in the namespace listens on UDP port $1 of 192.0.2.1.
wait_udp_port() {
	for _ in $(seq 50); do
		in_ns ss -Hlun "sport = :$1" | grep -q . && return 0
		kill -0 "${TFTPD_PIDS[-1]}" 2>/dev/null || fail "$2 did not start: $(cat "$WORK/$2.out")"
		sleep 0.1
	done
	fail "$2 did not start"
}

# start_tftpd DIR [OPTION...]: tftpd-hpa on 192.0.2.1:69, confined to DIR.
start_tftpd() {
	local dir=$1
	shift
	ip netns exec "$NS" in.tftpd --foreground --address 192.0.2.1:69 --secure "$@" "$dir" \
		>"$WORK/in.tftpd.out" 2>&1 </dev/null &
	TFTPD_PIDS+=($!)
	wait_udp_port 69 in.tftpd
}

# run_host SCRIPT: nimb-host on the TAP until it ends (at most 120 s);
# its output is in system.out, its status in SYSTEM_RC.
run_host() {
	ip netns exec "$NS" timeout 120 "$HARNESS" --tap "$TAP" "$1" >"$WORK/system.out" 2>&1 </dev/null &
	SYSTEM_PID=$!
	wait_system
	tr -d '\r' <"$WORK/system.out" >"$WORK/system.txt" && mv "$WORK/system.txt" "$WORK/system.out"
}
