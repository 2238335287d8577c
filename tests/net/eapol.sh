#!/bin/bash
# 802.1X on the link: hostapd as a wired authenticator notices the system
# from its DHCP discovery and asks for its identity; the system sends no
# EAPOL of its own, and the identity request blocks its link for 45 s, so
# DHCP defers (rediscovering each second) instead of giving up.
. "$(dirname "$0")/lib.sh"

HOSTAPD_PID=
trap 'stop_pid "$HOSTAPD_PID"; cleanup' EXIT

setup_namespace
cat >"$WORK/hostapd.conf" <<CONF
interface=$TAP
driver=wired
ieee8021x=1
eapol_version=2
eap_server=1
eap_user_file=$WORK/eap_users
use_pae_group_addr=1
logger_stdout=-1
logger_stdout_level=0
CONF
echo '"nimb" MD5 "secret"' >"$WORK/eap_users"
start_capture
ip netns exec "$NS" hostapd -d "$WORK/hostapd.conf" >"$WORK/hostapd.log" 2>&1 &
HOSTAPD_PID=$!
for _ in $(seq 50); do
	grep -q 'ENABLED\|Interface initialization failed' "$WORK/hostapd.log" && break
	sleep 0.1
done
grep -q 'ENABLED' "$WORK/hostapd.log" || fail "hostapd did not start: $(tail -5 "$WORK/hostapd.log")"

cat >"$WORK/eapol.nimb" <<'SCRIPT'
#!nimb
ifconf --configurator dhcp --timeout 8192 net0 || echo configuration gave up
ifstat net0
SCRIPT
ip netns exec "$NS" timeout 60 "$HARNESS" --tap "$TAP" "$WORK/eapol.nimb" >"$WORK/system.out" 2>&1 </dev/null &
SYSTEM_PID=$!
wait_system
tr -d '\r' <"$WORK/system.out" >"$WORK/system.txt" && mv "$WORK/system.txt" "$WORK/system.out"
stop_capture
[ "$SYSTEM_RC" -eq 0 ] || fail "nimb-host ended with $SYSTEM_RC"
grep -qx 'configuration gave up' "$WORK/system.out" || fail "DHCP configured without a server"
grep -q '^  \[Link:up (blocked), .* RXE:0\]' "$WORK/system.out" || fail "the identity request left the link unblocked"
mac=$(sed -n 's/^Configuring \[dhcp\] (net0 \([0-9a-f:]*\)).*/\1/p' "$WORK/system.out")
[ -n "$mac" ] || fail "no device address shown"
grep -q "STA $mac IEEE 802.1X: Sending EAP Packet" "$WORK/hostapd.log" || fail "hostapd did not ask the system"
# The identity requests on the wire, and nothing of EAPOL from the system:
# it neither starts nor answers.
tcpdump -r "$WORK/capture.pcap" -nn -tt -e 'ether proto 0x888e' 2>/dev/null >"$WORK/eapol.txt"
grep -q 'EAP packet (0) v2, len 5' "$WORK/eapol.txt" || fail "no identity request: $(cat "$WORK/eapol.txt")"
grep -q "^[0-9.]* $mac >" "$WORK/eapol.txt" && fail "the system sent EAPOL: $(cat "$WORK/eapol.txt")"
# Blocked, DHCP rediscovers each second from the first request on.
first=$(head -n 1 "$WORK/eapol.txt" | cut -d' ' -f1)
tcpdump -r "$WORK/capture.pcap" -nn -tt 'udp dst port 67' 2>/dev/null >"$WORK/discovers.txt"
awk -v f="$first" '$1 > f + 1.5 { if (last && ($1 - last < 0.8 || $1 - last > 1.3)) bad = 1; last = $1; n++ }
	END { exit bad || n < 4 }' "$WORK/discovers.txt" ||
	fail "requests while blocked not a second apart: $(cat "$WORK/discovers.txt")"
echo "PASS"
