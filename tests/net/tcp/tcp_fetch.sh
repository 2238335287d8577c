#!/bin/bash
# TCP against the kernel's: socat in the namespace serves a file; the
# system, configured statically by a script, reads it with "tcpfetch" and
# the size and CRC-32 of what arrived must match.  Again with the kernel's
# options off, and with 10% of the packets lost each way.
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

# One TCP packet in ten dropped each way: netem where the kernel has it,
# else nftables.
if in_ns tc qdisc add dev "$TAP" root netem loss 10% 2>/dev/null; then
	fetch "$WORK/small" "10% loss (netem)"
	in_ns tc qdisc del dev "$TAP" root
else
	# The output hook sees packets before segmentation: keep them small
	# so that each segment has its own chance.  A SYN-ACK the kernel fails
	# to send (a drop here is an error to the sender, not a loss on the
	# wire) ends its half-open connection at once, so the handshake's
	# replies pass; the input rule still drops our SYNs and ACKs.
	in_ns ip link set "$TAP" gso_max_size 1500 2>/dev/null || true
	in_ns nft -f - <<RULES || fail "nftables could not drop packets"
table inet loss {
	chain out { type filter hook output priority 0; oifname "$TAP" tcp flags & syn == 0 numgen random mod 10 == 0 counter drop; }
	chain in { type filter hook input priority 0; iifname "$TAP" meta l4proto tcp numgen random mod 10 == 0 counter drop; }
}
RULES
	fetch "$WORK/big" "10% loss (nftables)"
	in_ns nft list table inet loss >"$WORK/nft.txt"
	dropped=$(in_ns nft list table inet loss | sed -n 's/.*counter packets \([0-9]*\).*/\1/p' | paste -sd+ | bc)
	[ "${dropped:-0}" -gt 0 ] || fail "nothing was dropped: $(cat "$WORK/nft.txt")"
	echo "dropped $dropped packets"
	in_ns nft delete table inet loss
fi
echo "PASS"
