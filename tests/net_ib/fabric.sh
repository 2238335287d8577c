# Sourced by the fabric tests after ../net/lib.sh (and, for the IPoIB run,
# ../net_dhcp/dnsmasq.sh and ../net_http/nginx.sh): the scripted fabric
# (fabric.py) in the test's namespace, and the runs and checks the tests
# share whatever adapter stands on it.  The callers' exit traps stop
# FABRIC_PID.
FABRIC_PID=
SOCKET=$WORK/fabric.sock
# The SRP target on the fabric and its service.
TARGET_GID=fe80000000000000024e49fffe000004
SERVICE=0002c90200402bd4

# fabric_start [fabric.py arguments]: the fabric on the namespace's TAP,
# its capture in $WORK/ib.pcap and its log in $WORK/fabric.log; returns
# once it is ready.
fabric_start() {
	ip netns exec "$NS" python3 "$(dirname "${BASH_SOURCE[0]}")/fabric.py" --socket "$SOCKET" --tap "$TAP" \
		--pcap "$WORK/ib.pcap" --log "$WORK/fabric.log" "$@" 2>"$WORK/fabric.err" &
	FABRIC_PID=$!
	for _ in $(seq 50); do
		grep -q '^fabric: ready' "$WORK/fabric.log" 2>/dev/null && break
		kill -0 "$FABRIC_PID" 2>/dev/null || fail "the fabric did not start: $(cat "$WORK/fabric.err")"
		sleep 0.1
	done
	grep -q '^fabric: ready' "$WORK/fabric.log" || fail "the fabric did not get ready"
}

fabric_stop() {
	stop_pid "$FABRIC_PID"
	FABRIC_PID=
}

# The system's output without carriage returns.
untangle_output() {
	tr -d '\r' <"$WORK/system.out" >"$WORK/system.txt" && mv "$WORK/system.txt" "$WORK/system.out"
}

# ---- IP over InfiniBand: a lease from dnsmasq and 4.5 MiB of random data
# from nginx through the gateway (gzip's CRC-32 and size, checked by
# imgextract); after a close and reopen the subnet manager's sweep brings
# the port up again and a second lease and fetch follow.  ibstat runs with
# the device closed, open and closed again.

# ipoib_servers: nginx and dnsmasq on the TAP, the files to fetch.
ipoib_servers() {
	ip -n "$NS" link set "$TAP" mtu 2034
	mkdir -p "$WORK/www"
	head -c 4718592 /dev/urandom >"$WORK/big"
	gzip -1 -n -c "$WORK/big" >"$WORK/www/big.gz"
	head -c 100000 /dev/urandom >"$WORK/www/small"
	chmod -R a+rX "$WORK"
	start_nginx "    access_log $WORK/nginx/access.log;" ""
	start_dnsmasq "$TAP" --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,1h
}

# ipoib_run SYSTEM...: runs the system (a nimb-host command line, to which
# the script is added) to its end.
ipoib_run() {
	cat >"$WORK/ib.nimb" <<'SCRIPT'
#!nimb
ibstat
ifconf net0 || goto failed
ibstat
imgfetch -n big http://192.0.2.1/big.gz || goto failed
imgextract -n data big || goto failed
imgstat data
imgfree data
ifclose net0
ibstat
ifconf net0 || goto failed
imgfetch -n small http://192.0.2.1/small || goto failed
imgstat small
echo ib test finished
exit 0
:failed
ibstat
ifstat net0
echo ib test failed
exit 1
SCRIPT
	timeout 120 "$@" "$WORK/ib.nimb" >"$WORK/system.out" 2>&1 </dev/null &
	SYSTEM_PID=$!
	wait_system
	untangle_output
}

# ipoib_check: what the run, the servers and the fabric saw.
ipoib_check() {
	[ "$SYSTEM_RC" -eq 0 ] || fail "the script ended with status $SYSTEM_RC: $(cat "$WORK/fabric.log")"
	grep -q "^ib test finished" "$WORK/system.out" || fail "the script did not finish"
	grep -q "^data : 4718592 bytes" "$WORK/system.out" || fail "the file did not arrive whole"
	grep -q "^small : 100000 bytes" "$WORK/system.out" || fail "nothing arrived after the reopen"
	[ "$(grep -c 'DHCPACK' "$WORK/dnsmasq.log")" -ge 2 ] || fail "dnsmasq did not give a lease before and after the reopen"
	grep -q '"GET /big.gz HTTP/1.1" 200' "$WORK/nginx/access.log" || fail "nginx did not log the fetch"
	grep -q '^sm: port active' "$WORK/fabric.log" || fail "the subnet manager did not see the port active"
	grep -q '^sa: join ff12401bffff000000000000ffffffff' "$WORK/fabric.log" || fail "no join of the broadcast group"
}

# ---- SRP: a SAN disk over the ib_srp root path through nimb-net-harness's
# --san (nimb-host's sanhook has no SAN drive to attach to on the host).

# srp_disk: an 8 MiB random image for --srp-disk.
srp_disk() {
	head -c 8388608 /dev/urandom >"$WORK/disk.img"
}

# srp_run HARNESS...: the harness (a nimb-net-harness command line that
# brings up net0's link) with the given arguments and an address added.
srp_run() {
	timeout 120 "$@" --ip 192.0.2.2 --netmask 255.255.255.0 >"$WORK/system.out" 2>&1 </dev/null || true
	untangle_output
}

# srp_root_path TARGET_ID_EXTENSION: the root path of the target's disk,
# LUN 0, with the target identifier extension given.
srp_root_path() {
	echo "ib_srp::::$TARGET_GID::$SERVICE:0:$1:024e49fffe000004"
}

# srp_check_read LBA BLOCKS: the disk's capacity and the SHA-256 of the
# blocks read, against the image.
srp_check_read() {
	grep -q '^san 16384 blocks of 512$' "$WORK/system.out" || fail "the SRP disk's capacity: $(cat "$WORK/system.out")"
	local want
	want=$(dd if="$WORK/disk.img" bs=512 skip="$1" count="$2" 2>/dev/null | sha256sum | cut -d' ' -f1)
	grep -q "^read $want\$" "$WORK/system.out" || fail "the blocks read over SRP did not match the image: $(cat "$WORK/system.out")"
	grep -q '^cm: ready to use' "$WORK/fabric.log" || fail "the connection was never ready to use"
	grep -q '^srp: login from ' "$WORK/fabric.log" || fail "the target saw no login"
}
