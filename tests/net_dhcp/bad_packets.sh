#!/bin/bash
# Malformed DHCP replies to port 68 (cut short, option lengths past the end)
# are dropped without harm: after them the client still configures itself
# from dnsmasq.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/dnsmasq.sh"

setup_namespace
cat >"$WORK/script.nimb" <<'SCRIPT'
#!nimb
dhcp
show net0/ip
SCRIPT
ip netns exec "$NS" python3 "$(dirname "$0")/send_bad_dhcp.py" "$TAP" >"$WORK/sender.out" 2>&1 &
sender=$!
ip netns exec "$NS" timeout 60 "$HARNESS" --tap "$TAP" "$WORK/script.nimb" >"$WORK/system.out" 2>&1 </dev/null &
SYSTEM_PID=$!
wait "$sender" || fail "the sender failed: $(cat "$WORK/sender.out")"
grep -q "^sent 36" "$WORK/sender.out" || fail "the bad replies were not sent"
kill -0 "$SYSTEM_PID" 2>/dev/null || fail "the system ended on the bad replies"
start_dnsmasq "$TAP" --dhcp-range=192.0.2.100,192.0.2.150 --dhcp-boot=file.efi,,192.0.2.1
wait_system
tr -d '\r' <"$WORK/system.out" >"$WORK/system.txt" && mv "$WORK/system.txt" "$WORK/system.out"
[ "$SYSTEM_RC" -eq 0 ] || fail "nimb-host ended with $SYSTEM_RC"
grep -q '^net0[^ ]*/ip:ipv4 = 192\.0\.2\.1[0-5][0-9]' "$WORK/system.out" || fail "no address from dnsmasq after the bad replies"
echo "PASS"
