# Sourced by the network tests: a namespace with a TAP device whose kernel
# side is 192.0.2.1/24, the system on the TAP as 192.0.2.2, packet
# captures, and the removal of everything made, also on failure.
set -euo pipefail

HARNESS=$1
NS=nimbnet$$
TAP=ntap$$
WORK=$(mktemp -d)
SYSTEM_PID=
CAPTURE_PID=

stop_pid() {
	local pid=$1 signal=${2:-TERM}
	[ -n "$pid" ] || return 0
	kill -"$signal" "$pid" 2>/dev/null || true
	wait "$pid" 2>/dev/null || true
}

cleanup() {
	stop_pid "$SYSTEM_PID"
	stop_pid "$CAPTURE_PID" INT
	ip netns del "$NS" 2>/dev/null || true
	rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
	echo "FAIL: $*"
	if [ -f "$WORK/system.out" ]; then
		echo "--- system output"
		cat "$WORK/system.out"
	fi
	exit 1
}

in_ns() { ip netns exec "$NS" "$@"; }

setup_namespace() {
	ip netns add "$NS"
	ip -n "$NS" link set lo up
	ip -n "$NS" tuntap add dev "$TAP" mode tap
	# Only IPv4 crosses the TAP, so the statistics show what the test sent.
	in_ns sysctl -qw "net.ipv6.conf.$TAP.disable_ipv6=1"
	ip -n "$NS" addr add 192.0.2.1/24 dev "$TAP"
	ip -n "$NS" link set "$TAP" up
}

# For an emulator: the namespace with a bridge br0 holding 192.0.2.1/24
# (no forwarding delay, so the first frames pass) and the TAP on it, which
# the emulator opens; captures are taken on br0.
setup_bridge_namespace() {
	ip netns add "$NS"
	ip -n "$NS" link set lo up
	ip -n "$NS" link add br0 type bridge
	ip -n "$NS" link set br0 type bridge forward_delay 0
	ip -n "$NS" addr add 192.0.2.1/24 dev br0
	ip -n "$NS" link set br0 up
	ip -n "$NS" tuntap add dev "$TAP" mode tap
	ip -n "$NS" link set "$TAP" master br0
	ip -n "$NS" link set "$TAP" up
}

# Runs the system on the TAP as 192.0.2.2 with the harness arguments given,
# and waits until it is configured.  SYSTEM_MAC is its address.
start_system() {
	# Started directly (not through a shell function) so that $! is the
	# system's own PID.
	ip netns exec "$NS" "$HARNESS" --tap "$TAP" --ip 192.0.2.2 --netmask 255.255.255.0 "$@" \
		>"$WORK/system.out" 2>&1 </dev/null &
	SYSTEM_PID=$!
	for _ in $(seq 100); do
		if grep -q '^ready ' "$WORK/system.out"; then
			SYSTEM_MAC=$(sed -n 's/^ready \(.*\)\r\?$/\1/p' "$WORK/system.out" | tr -d '\r')
			return 0
		fi
		kill -0 "$SYSTEM_PID" 2>/dev/null || fail "the system ended before it was ready"
		sleep 0.1
	done
	fail "the system did not get ready"
}

# Waits for the system to end by itself; its exit status is SYSTEM_RC.
wait_system() {
	SYSTEM_RC=0
	wait "$SYSTEM_PID" || SYSTEM_RC=$?
	SYSTEM_PID=
}

stop_system() {
	stop_pid "$SYSTEM_PID"
	SYSTEM_PID=
}

# Immediate mode: frames still in the capture ring are lost when the TAP's
# owner (the system) ends before the capture does.
start_capture() {
	ip netns exec "$NS" tcpdump -Z root -i "$TAP" -nn -U --immediate-mode -w "$WORK/capture.pcap" 2>"$WORK/tcpdump.err" &
	CAPTURE_PID=$!
	for _ in $(seq 50); do
		grep -q 'listening on' "$WORK/tcpdump.err" && return 0
		sleep 0.1
	done
	fail "tcpdump did not start"
}

# The capture as text with link-layer headers.
stop_capture() {
	sleep 0.5
	stop_pid "$CAPTURE_PID" INT
	CAPTURE_PID=
	tcpdump -r "$WORK/capture.pcap" -nn -e 2>/dev/null >"$WORK/capture.txt"
}

# The count of receive errors with the given error number (8 hex digits)
# in the statistics the system printed at its end.
rx_errors() {
	sed -n "s/^rx error $1 count \([0-9]*\).*/\1/p" "$WORK/system.out" | head -n 1 | grep . || echo 0
}
