#!/bin/bash
# TCP against the kernel's: socat in the namespace serves a file; the
# system, configured statically by a script, reads it with "tcpfetch" and
# the size and CRC-32 of what arrived must match.  Again with the kernel's
# options off, and with 10% of the kernel's packets lost when netem exists.
. "$(dirname "$0")/../lib.sh"

PORT=8000
SOCAT_PID=

stop_all() {
	stop_pid "$SOCAT_PID"
	cleanup
}
trap stop_all EXIT

# Serves the file once, to the first connection.
start_socat() {
	ip netns exec "$NS" socat -u "FILE:$1" "TCP-LISTEN:$PORT,reuseaddr" 2>"$WORK/socat.err" &
	SOCAT_PID=$!
	for _ in $(seq 50); do
		in_ns ss -ltn 2>/dev/null | grep -q ":$PORT " && return 0
		sleep 0.1
	done
	fail "socat did not listen: $(cat "$WORK/socat.err")"
}

# Fetches the file and checks what arrived.
fetch() {
	local file=$1 what=$2
	local size crc
	size=$(stat -c %s "$file")
	crc=$(python3 -c 'import sys, zlib; print("%08x" % zlib.crc32(open(sys.argv[1], "rb").read()))' "$file")
	start_socat "$file"
	cat >"$WORK/fetch.nimb" <<SCRIPT
#!nimb
set net0/ip 192.0.2.2
set net0/netmask 255.255.255.0
tcpfetch tcp://192.0.2.1:$PORT/
SCRIPT
	ip netns exec "$NS" timeout 200 "$HARNESS" --tap "$TAP" "$WORK/fetch.nimb" >"$WORK/system.out" 2>&1 </dev/null &
	SYSTEM_PID=$!
	wait_system
	stop_pid "$SOCAT_PID"
	SOCAT_PID=
	grep -q "^fetched $size bytes crc32 $crc: ok" "$WORK/system.out" ||
		fail "$what: expected $size bytes with CRC $crc (rc $SYSTEM_RC)"
	[ "$SYSTEM_RC" -eq 0 ] || fail "$what: the system ended with $SYSTEM_RC"
	echo "$what: $size bytes, CRC $crc"
}

setup_namespace
head -c 2000000 /dev/urandom >"$WORK/big"
head -c 300000 /dev/urandom >"$WORK/small"

fetch "$WORK/big" "plain"

# A peer without window scaling, SACK or timestamps.
in_ns sysctl -qw net.ipv4.tcp_sack=0 net.ipv4.tcp_timestamps=0 net.ipv4.tcp_window_scaling=0
fetch "$WORK/small" "no options"
in_ns sysctl -qw net.ipv4.tcp_sack=1 net.ipv4.tcp_timestamps=1 net.ipv4.tcp_window_scaling=1

if in_ns tc qdisc add dev "$TAP" root netem loss 10% 2>"$WORK/tc.err"; then
	fetch "$WORK/small" "10% loss"
	in_ns tc qdisc del dev "$TAP" root
else
	echo "netem unavailable, no loss run: $(cat "$WORK/tc.err")"
fi
echo "PASS"
