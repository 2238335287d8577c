#!/bin/bash
# ipoib.sh NIMB_HOST: nimb-host on its software InfiniBand adapter, whose
# fabric (fabric.py) plays the subnet manager, subnet administration and an
# IP-over-InfiniBand gateway to the namespace's TAP.  The port must go
# active, IPoIB join the broadcast group, a lease come from dnsmasq and
# 4.5 MiB of random data arrive from nginx by HTTP, again after a close and
# reopen (fabric.sh).  ibstat shows the port closed, open and closed again.
# The fabric's capture (link type 247) is then read back with tshark.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/../net_dhcp/dnsmasq.sh"
. "$(dirname "$0")/../net_http/nginx.sh"
. "$(dirname "$0")/fabric.sh"

trap 'stop_pid "$FABRIC_PID"; stop_pid "$NGINX_PID"; stop_servers; cleanup' EXIT

setup_namespace
ipoib_servers
fabric_start
ipoib_run "$HARNESS" --ib "$SOCKET"
fabric_stop
ipoib_check
grep -q '^sm: port state 2' "$WORK/fabric.log" || fail "the subnet manager's sweep did not find the reopened port"

# Before the device opens, and after it closes, the port is closed and
# down; once configured, open and active with its three queue pairs,
# receive queues full.
cat >"$WORK/ibstat.closed" <<'TEXT'
inf0: 024e49ff:fe000001 using softhca on softhca port 1 (closed)
  [Link:down, port state 1]
TEXT
cat >"$WORK/ibstat.open" <<'TEXT'
inf0: 024e49ff:fe000001 using softhca on softhca port 1 (open)
  [Link:up LID 2 prefix fe800000:00000000]
  QPN 0x0 send 0/4 recv 2/2 SMI
  QPN 0x1 send 0/4 recv 2/2 GSI
  QPN 0x40 send 0/8 recv 4/4 net0
TEXT
for n in 1 2; do
	grep -A1 '^inf0: .*(closed)$' "$WORK/system.out" | sed -n "$((3 * n - 2)),$((3 * n - 1))p" |
		cmp -s - "$WORK/ibstat.closed" || fail "ibstat with the device closed ($n): $(grep -A1 '(closed)$' "$WORK/system.out")"
done
grep -A4 '^inf0: .*(open)$' "$WORK/system.out" | head -n 5 | cmp -s - "$WORK/ibstat.open" ||
	fail "ibstat once configured: $(grep -A4 '(open)$' "$WORK/system.out")"
# The capture, read as InfiniBand (capture.sh).
. "$(dirname "$0")/capture.sh"
capture_check_type
capture_check_ipoib 024e49fffe000001 0x40
echo "PASS"
