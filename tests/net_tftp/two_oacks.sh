#!/bin/bash
# A server that acknowledges the options twice, the second time with a
# smaller block size, then sends blocks of that size: the options are taken
# once, so its 8-byte blocks end the file far short of the 14320 bytes
# announced, and the download fails instead of keeping 88 bytes as 14320.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/tftpd.sh"

setup_namespace
ip netns exec "$NS" /usr/bin/python3 "$(dirname "$0")/two_oacks_server.py" >"$WORK/server.out" 2>&1 &
TFTPD_PIDS+=($!)
wait_udp_port 69 server

cat >"$WORK/fetch.nimb" <<'SCRIPT'
#!nimb
set net0/ip 192.0.2.2
set net0/netmask 255.255.255.0
ifopen net0
iflinkwait net0
imgfetch -n file tftp://192.0.2.1/file.img || echo refused
imgstat
SCRIPT
run_host "$WORK/fetch.nimb"
wait "${TFTPD_PIDS[-1]}" || true
grep -q "^refused" "$WORK/system.out" || fail "the download was not refused: $(cat "$WORK/server.out")"
grep -q "^file : " "$WORK/system.out" && fail "an image was kept"
grep -q "^acked 0$" "$WORK/server.out" || fail "8-byte blocks were taken: $(cat "$WORK/server.out")"
echo "PASS"
