#!/bin/bash
# Spanning tree on the link.  First a Linux bridge with STP on: its plain
# (802.1D) BPDUs reach the system and are counted as not supported, and
# DHCP from dnsmasq on the bridge waits until the bridge forwards the port
# (about twice its forward delay), then configures.  Then a rapid
# spanning-tree bridge (BPDUs from a raw socket, hello time 2 s) holds the
# port discarding, which dnsmasq's frames being dropped stand in for: the
# link is blocked, DHCP defers (rediscovering each second rather than
# giving up) and configures once a BPDU says forwarding.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/../net_dhcp/dnsmasq.sh"

FORWARD_DELAY=3

cat >"$WORK/dhcp.nimb" <<'SCRIPT'
#!nimb
dhcp net0
show net0/ip
ifstat net0
SCRIPT

# The RX error slot line for a code, as "ifstat" prints it: the count.
rxe_count() {
	sed -n "s|^  \[RXE: \([0-9]*\) x \".*/e/$1)\"\]|\1|p" "$WORK/system.out" | head -n 1
}

# --- a Linux bridge with STP on
ip netns add "$NS"
ip -n "$NS" link set lo up
ip -n "$NS" link add br0 type bridge stp_state 1 hello_time 100 forward_delay $((FORWARD_DELAY * 100))
ip -n "$NS" addr add 192.0.2.1/24 dev br0
ip -n "$NS" link set br0 up
ip -n "$NS" tuntap add dev "$TAP" mode tap
in_ns sysctl -qw "net.ipv6.conf.$TAP.disable_ipv6=1"
ip -n "$NS" link set "$TAP" master br0
ip -n "$NS" link set "$TAP" up
start_capture
start_dnsmasq br0 --dhcp-range=192.0.2.100,192.0.2.150
run_host "$WORK/dhcp.nimb"
stop_capture
[ "$SYSTEM_RC" -eq 0 ] || fail "nimb-host ended with $SYSTEM_RC"
grep -q '^net0[^ ]*/ip:ipv4 = 192\.0\.2\.1[0-9][0-9]' "$WORK/system.out" || fail "no lease"
grep -q 'Link:up,' "$WORK/system.out" || fail "the link is not up"
grep -q '(blocked)' "$WORK/system.out" && fail "plain BPDUs blocked the link"
# Plain BPDUs: ENOTSUP from the spanning-tree file (0x14) with reason 3.
plain=$(rxe_count '3c146383')
[ -n "$plain" ] && [ "$plain" -ge 1 ] || fail "the bridge's BPDUs were not counted as plain STP"
grep -q 'STP 802.1d' "$WORK/capture.txt" || fail "the bridge sent no BPDU: $(head -5 "$WORK/capture.txt")"
# The bridge held the port for listening and learning, a forward delay
# each, from its first BPDU on the port to the server's first answer.
first_bpdu=$(tcpdump -r "$WORK/capture.pcap" -nn -tt stp 2>/dev/null | head -n 1 | cut -d' ' -f1)
first_reply=$(tcpdump -r "$WORK/capture.pcap" -nn -tt 'udp src port 67' 2>/dev/null | head -n 1 | cut -d' ' -f1)
awk -v b="$first_bpdu" -v r="$first_reply" -v fd=$FORWARD_DELAY 'BEGIN { exit !(r - b >= 2 * fd - 0.5) }' ||
	fail "the server answered at $first_reply, the first BPDU came at $first_bpdu"
stop_servers
ip netns del "$NS"

# --- a rapid spanning-tree bridge holding the port discarding for 8 s
setup_namespace
in_ns nft add table inet port
in_ns nft add chain inet port in '{ type filter hook input priority 0; }'
in_ns nft add rule inet port in iifname "$TAP" udp dport 67 drop
start_dnsmasq "$TAP" --dhcp-range=192.0.2.100,192.0.2.150
start_capture
ip netns exec "$NS" timeout 60 "$HARNESS" --tap "$TAP" "$WORK/dhcp.nimb" >"$WORK/system.out" 2>&1 </dev/null &
SYSTEM_PID=$!
# The BPDUs go once the system has its device open, so that none is sent
# before anyone can count it.
for _ in $(seq 100); do
	grep -q '^Configuring' "$WORK/system.out" && break
	sleep 0.1
done
grep -q '^Configuring' "$WORK/system.out" || fail "the system did not start configuring"
in_ns python3 "$(dirname "$0")/send_bpdus.py" "$TAP" 8 2 -- ip netns exec "$NS" nft delete table inet port \
	>"$WORK/bpdus.out" || fail "could not send BPDUs"
wait_system
tr -d '\r' <"$WORK/system.out" >"$WORK/system.txt" && mv "$WORK/system.txt" "$WORK/system.out"
stop_capture
[ "$SYSTEM_RC" -eq 0 ] || fail "nimb-host ended with $SYSTEM_RC"
grep -q '^net0[^ ]*/ip:ipv4 = 192\.0\.2\.1[0-9][0-9]' "$WORK/system.out" || fail "no lease"
grep -q '(blocked)' "$WORK/system.out" && fail "the forwarding BPDU left the link blocked"
# Each discarding BPDU: ENETUNREACH from the spanning-tree file.
blocking=$(rxe_count '28146090')
[ "${blocking:-0}" -eq 8 ] || fail "${blocking:-no} discarding BPDUs counted, not 8"
# While blocked, DHCP rediscovers each second: at least 7 discovers in the
# 8 s (a back-off from a quarter second would send 6 and be at 8 s apart
# by then), each about a second after the last.
first=$(sed -n 's/^discarding //p' "$WORK/bpdus.out" | head -n 1)
forwarding=$(sed -n 's/^forwarding //p' "$WORK/bpdus.out")
tcpdump -r "$WORK/capture.pcap" -nn -tt 'udp dst port 67' 2>/dev/null >"$WORK/discovers.txt"
blocked_discovers=$(awk -v f="$first" -v t="$forwarding" '$1 > f && $1 < t' "$WORK/discovers.txt" | wc -l)
[ "$blocked_discovers" -ge 7 ] || fail "$blocked_discovers DHCP requests while blocked: $(cat "$WORK/discovers.txt")"
awk -v f="$first" -v t="$forwarding" '$1 > f && $1 < t { if (last && ($1 - last < 0.8 || $1 - last > 1.3)) bad = 1; last = $1 }
	END { exit bad }' "$WORK/discovers.txt" || fail "requests while blocked not a second apart: $(cat "$WORK/discovers.txt")"
# The server's answers pass only once the port forwards.
last_bpdu=$(tcpdump -r "$WORK/capture.pcap" -nn -tt stp 2>/dev/null | tail -n 1 | cut -d' ' -f1)
first_reply=$(tcpdump -r "$WORK/capture.pcap" -nn -tt 'udp src port 67' 2>/dev/null | head -n 1 | cut -d' ' -f1)
awk -v b="$last_bpdu" -v r="$first_reply" 'BEGIN { exit !(r > b) }' ||
	fail "the server answered at $first_reply, before the forwarding BPDU at $last_bpdu"
echo "PASS"
