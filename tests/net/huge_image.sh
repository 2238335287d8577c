#!/bin/bash
# A web server announcing a body of about 90 TiB: the image's page memory
# cannot be had, and the download fails cleanly for want of room (as in
# firmware) instead of nimb-host ending in the sanitizers' allocator.
. "$(dirname "$0")/lib.sh"

setup_namespace
in_ns /usr/bin/python3 -c '
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("192.0.2.1", 8080))
s.listen(1)
s.settimeout(30)
conn, _ = s.accept()
conn.recv(4096)
conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\nabc")
conn.close()
' >"$WORK/server.out" 2>&1 &
SERVER_PID=$!
trap 'stop_pid "$SERVER_PID"; cleanup' EXIT
for _ in $(seq 50); do
	in_ns ss -Hltn "sport = :8080" | grep -q . && break
	sleep 0.1
done

cat >"$WORK/huge.nimb" <<'SCRIPT'
#!nimb
set net0/ip 192.0.2.2
set net0/netmask 255.255.255.0
ifopen net0
iflinkwait net0
imgfetch -n huge http://192.0.2.1:8080/huge || echo refused
echo still running
SCRIPT
ip netns exec "$NS" timeout 60 "$HARNESS" --tap "$TAP" "$WORK/huge.nimb" >"$WORK/system.out" 2>&1 </dev/null || true
grep -q "AddressSanitizer" "$WORK/system.out" && fail "nimb-host ended in the allocator"
grep -q "^refused" "$WORK/system.out" || fail "the download was not refused"
grep -q "huge\.\.\. No space left on device" "$WORK/system.out" || fail "not refused for want of room"
grep -q "^still running" "$WORK/system.out" || fail "the script did not go on"
echo "PASS"
