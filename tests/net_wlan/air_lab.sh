# Sourced by the radio models' labs: the servers behind the scripted
# access points, the script's two fetches around an ifclose/ifopen, the
# run of nimb-host-models on the air, and the checks of what arrived.

# The namespace, two files of random data (1.5 MiB and 1 MiB, gzipped so
# that imgextract's CRC-32 and size catch a frame lost or garbled), nginx
# serving them and dnsmasq on the TAP.
air_lab_servers() {
	setup_namespace
	mkdir -p "$WORK/www"
	head -c 1572864 /dev/urandom >"$WORK/big"
	head -c 1048576 /dev/urandom >"$WORK/again"
	gzip -1 -n -c "$WORK/big" >"$WORK/www/big.gz"
	gzip -1 -n -c "$WORK/again" >"$WORK/www/again.gz"
	chmod -R a+rX "$WORK"
	start_nginx "    access_log $WORK/nginx/access.log;" ""
	start_dnsmasq "$TAP" --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,1h
}

# The script's part after its own lines that join: a lease and the first
# fetch, ifclose and ifopen, a second lease and fetch.
air_lab_fetches() {
	cat <<'SCRIPT'
ifconf net0 || goto failed
SCRIPT
	[ -z "${1:-}" ] || echo "$1"
	cat <<'SCRIPT'
imgfetch -n big http://192.0.2.1/big.gz || goto failed
imgextract -n data big || goto failed
imgstat data
imgfree data
ifclose net0
ifopen net0
ifconf net0 || goto failed
imgfetch -n again http://192.0.2.1/again.gz || goto failed
imgextract -n data2 again || goto failed
imgstat data2
echo model test finished
exit 0
:failed
echo model test failed
exit 1
SCRIPT
}

# Runs $WORK/model.nimb on MODEL's radio on the air of $WORK/air; the
# output, without carriage returns and colours, is in $out.
air_lab_run() {
	ip netns exec "$NS" timeout 150 "$HARNESS" --air "$WORK/air" --model "$1:air" "$WORK/model.nimb" \
		>"$WORK/system.out" 2>&1 </dev/null &
	SYSTEM_PID=$!
	wait_system
	tr -d '\r' <"$WORK/system.out" | sed 's/\x1b\[[0-9;]*m//g' >"$WORK/system.txt" && mv "$WORK/system.txt" "$WORK/system.out"
	out="$WORK/system.out"
	[ "$SYSTEM_RC" -eq 0 ] || fail "the script ended with status $SYSTEM_RC"
	grep -q "^model test finished" "$out" || fail "the script did not finish"
}

# Both files arrived whole, STATION got a lease for each configuration
# (WHAT names it in the failure) and nginx served both.
air_lab_check_fetches() {
	grep -q "^data : 1572864 bytes" "$out" || fail "the first file did not arrive whole"
	grep -q "^data2 : 1048576 bytes" "$out" || fail "the file after the reopen did not arrive whole"
	[ "$(grep -c "DHCPACK(.*) 192.0.2.1[0-9][0-9] $STATION" "$WORK/dnsmasq.log")" -ge 2 ] || fail "no DHCP lease for each $1"
	[ "$(grep -c '"GET /[a-z]*.gz HTTP/1.1" 200' "$WORK/nginx/access.log")" -eq 2 ] || fail "nginx did not log both fetches"
}
