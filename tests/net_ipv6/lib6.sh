# Sourced after ../net/lib.sh by the IPv6 tests: the namespace's TAP with
# IPv6 on (fe80::1 and 2001:db8:1::1/64 on the kernel's side, no duplicate
# address detection), and the system's addresses from its MAC.

setup_namespace6() {
	ip netns add "$NS"
	ip -n "$NS" link set lo up
	ip -n "$NS" tuntap add dev "$TAP" mode tap
	in_ns sysctl -qw "net.ipv6.conf.$TAP.accept_dad=0"
	in_ns sysctl -qw "net.ipv6.conf.$TAP.accept_ra=0"
	# Only our own link-local address; the kernel's generated one would
	# otherwise be a second source of its messages.
	in_ns sysctl -qw "net.ipv6.conf.$TAP.addr_gen_mode=1"
	ip -n "$NS" addr add fe80::1/64 dev "$TAP" nodad
	ip -n "$NS" addr add 2001:db8:1::1/64 dev "$TAP" nodad
	ip -n "$NS" link set "$TAP" up
}

# eui64_address PREFIX MAC: the address of PREFIX (ending in ":") with the
# interface identifier of MAC, universal/local bit inverted, as the
# kernel prints it.
eui64_address() {
	python3 - "$1" "$2" <<'PY'
import ipaddress, sys
prefix, mac = sys.argv[1], [int(b, 16) for b in sys.argv[2].split(":")]
mac[0] ^= 2
iid = mac[:3] + [0xff, 0xfe] + mac[3:]
net = ipaddress.IPv6Address(prefix + ":")
print(ipaddress.IPv6Address(int(net) | int.from_bytes(bytes(iid), "big")))
PY
}

# start_host SCRIPT: nimb-host on the TAP in the background (SYSTEM_PID),
# output in system.out; waits for the script's "ready" line.
start_host() {
	ip netns exec "$NS" timeout 90 "$HARNESS" --tap "$TAP" "$1" >"$WORK/system.out" 2>&1 </dev/null &
	SYSTEM_PID=$!
	for _ in $(seq 300); do
		grep -q '^ready' "$WORK/system.out" && return 0
		kill -0 "$SYSTEM_PID" 2>/dev/null || fail "the system ended before it was ready"
		sleep 0.1
	done
	fail "the system did not get ready"
}

# end_host: waits for the system started by start_host to end by itself;
# its output without carriage returns is system.txt.  Fails unless it
# ended with 0 and without a sanitizer report.
end_host() {
	wait_system
	tr -d '\r' <"$WORK/system.out" >"$WORK/system.txt"
	[ "$SYSTEM_RC" -eq 0 ] || fail "nimb-host ended with $SYSTEM_RC"
	if grep -q "ERROR: AddressSanitizer\|runtime error" "$WORK/system.txt"; then
		fail "sanitizer report"
	fi
}

# The MAC address the system showed ("net0/mac:hex = ...").
shown_mac() { sed -n 's/^net0\/mac:hex = \([0-9a-f:]*\).*/\1/p' "$WORK/system.out" | head -n 1; }
