#!/bin/bash
# LACP on the link, played from a raw socket: a partner that is not yet
# collecting and distributing (long timeout) blocks the link, and each
# LACPDU is answered as a ready one-port aggregation; the system's own
# LACPDU sent back is dropped; a ready partner lifts the block and a
# marker is answered.
. "$(dirname "$0")/lib.sh"

setup_namespace
cat >"$WORK/lacp.nimb" <<'SCRIPT'
#!nimb
ifopen net0
sleep 4
ifstat net0
sleep 4
ifstat net0
SCRIPT
ip netns exec "$NS" timeout 60 "$HARNESS" --tap "$TAP" "$WORK/lacp.nimb" >"$WORK/system.out" 2>&1 </dev/null &
SYSTEM_PID=$!
in_ns python3 "$(dirname "$0")/send_lacpdus.py" "$TAP" >"$WORK/lacp.out" 2>&1 || fail "LACP: $(cat "$WORK/lacp.out")"
wait_system
tr -d '\r' <"$WORK/system.out" >"$WORK/system.txt" && mv "$WORK/system.txt" "$WORK/system.out"
[ "$SYSTEM_RC" -eq 0 ] || fail "nimb-host ended with $SYSTEM_RC"
grep -q '^ok ' "$WORK/lacp.out" || fail "the LACP partner was not satisfied"
[ "$(grep -c '^  \[Link:up' "$WORK/system.out")" -eq 2 ] || fail "not two statistics"
grep '^  \[Link:' "$WORK/system.out" | head -n 1 | grep -q '(blocked)' || fail "the waiting partner left the link unblocked"
grep '^  \[Link:' "$WORK/system.out" | tail -n 1 | grep -q '(blocked)' && fail "the ready partner left the link blocked"
# The returned LACPDU: ELOOP from the slow-protocols file (0x15).
grep -q '^  \[RXE: 1 x ".*/e/2015608a)"\]' "$WORK/system.out" || fail "the returned LACPDU was not counted"
echo "PASS"
