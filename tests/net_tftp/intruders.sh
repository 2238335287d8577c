#!/bin/bash
# Data blocks from strangers during a download (another port of the server,
# another host) are ignored: the file arrives whole, its CRC checked by
# imgextract.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/tftpd.sh"

setup_namespace
ip -n "$NS" addr add 192.0.2.3/24 dev "$TAP"
head -c 300000 /dev/urandom | gzip -n -c >"$WORK/file.gz"
ip netns exec "$NS" python3 "$(dirname "$0")/intruding_server.py" "$WORK/file.gz" >"$WORK/server.out" 2>&1 &
TFTPD_PIDS+=($!)
wait_udp_port 69 intruding_server

cat >"$WORK/fetch.nimb" <<'SCRIPT'
#!nimb
set net0/ip 192.0.2.2
set net0/netmask 255.255.255.0
ifopen net0
iflinkwait net0
imgfetch -n file tftp://192.0.2.1/file.gz
imgextract -k -n data file
imgstat
SCRIPT
run_host "$WORK/fetch.nimb"
size=$(stat -c %s "$WORK/file.gz")
grep -q "^file : $size bytes" "$WORK/system.out" || fail "not downloaded whole: $(cat "$WORK/server.out")"
grep -q "^data : 300000 bytes" "$WORK/system.out" || fail "a stranger's block got in"
wait "${TFTPD_PIDS[-1]}" || true
grep -q "^intruders 5" "$WORK/server.out" || fail "the strangers did not send: $(cat "$WORK/server.out")"
echo "PASS"
