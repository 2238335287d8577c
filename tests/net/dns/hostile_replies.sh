#!/bin/bash
# A name server whose replies only look like answers (crafted with scapy):
# a packet with the query bit carrying a wrong address before the true
# response, a server failure and a record of class CH, each carrying a
# wrong address.  Only the true response answers; the other two move on to
# the next question and fail the download by name at once.  The files come
# from dnsmasq's TFTP server on the right address.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../../net_dhcp/dnsmasq.sh"

setup_namespace
mkdir -p "$WORK/tftp"
printf 'small file contents\n' >"$WORK/tftp/small.txt"
chmod -R a+rX "$WORK" "$WORK/tftp"
start_dnsmasq "$TAP" --enable-tftp --tftp-root="$WORK/tftp"
in_ns /usr/bin/python3 "$(dirname "$0")/hostile_dns.py" "$WORK/questions" >"$WORK/dns.out" 2>&1 &
DNS_PID=$!
trap 'stop_pid "$DNS_PID"; stop_servers; cleanup' EXIT
for _ in $(seq 50); do
	in_ns ss -Hlun "sport = :53" | grep -q . && break
	kill -0 "$DNS_PID" 2>/dev/null || fail "the name server did not start: $(cat "$WORK/dns.out")"
	sleep 0.1
done

cat >"$WORK/names.nimb" <<'SCRIPT'
#!nimb
set net0/ip 192.0.2.2
set net0/netmask 255.255.255.0
set net0/dns 192.0.2.1
ifopen net0
iflinkwait net0
imgfetch -n one tftp://q1.test/small.txt || echo one refused
imgfetch -n two tftp://q2.test/small.txt || echo two refused
imgfetch -n three tftp://q3.test/small.txt || echo three refused
imgstat
SCRIPT
start=$(date +%s%N)
run_host "$WORK/names.nimb"
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
grep -q "^one : 20 bytes" "$WORK/system.out" || fail "the true response was not taken"
grep -q "^two refused" "$WORK/system.out" || fail "a server failure was taken as an answer"
grep -q "^three refused" "$WORK/system.out" || fail "a record of class CH was taken as an answer"
for name in q2.test q3.test; do
	grep -qx "$name 5" "$WORK/questions" || fail "no next question after the reply for $name: $(cat "$WORK/questions")"
done
[ "$elapsed_ms" -lt 10000 ] || fail "the names took $elapsed_ms ms"
echo "PASS"
