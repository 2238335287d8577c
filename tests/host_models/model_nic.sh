#!/bin/bash
# model_nic.sh NIMB_HOST_MODELS MODEL [link] [fullsize] [legacy]: the product's driver on the
# register model MODEL, whose wire is the test namespace's TAP.  It gets a
# lease from dnsmasq, fetches 4.5 MiB of random data by HTTP from nginx
# (gzip's CRC-32 and size, checked by imgextract, and the unpacked size
# catch a frame lost, doubled or garbled), closes and reopens the device,
# configures and fetches again; then the model's cable is pulled and put
# back, and pulled again (no lease is had) and put back (one is).  With
# "link", the driver reports the link and ifstat, run while the device is
# open, must show it down with the cable out and up with it back.  With
# "fullsize", a capture on the TAP must show full-size frames (1514 bytes)
# both ways: TCP segments of the fetch to the system, and echo requests of
# the largest size from it.  With "legacy", the system must warn that the
# legacy wrapper drives the device.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/../net_dhcp/dnsmasq.sh"
. "$(dirname "$0")/../net_http/nginx.sh"
MODEL=$2
LINK=
FULLSIZE=
LEGACY=
for option in "${@:3}"; do
	case $option in
	link) LINK=link ;;
	fullsize) FULLSIZE=1 ;;
	legacy) LEGACY=1 ;;
	*) echo "model_nic.sh: unknown option $option" >&2; exit 2 ;;
	esac
done

trap 'stop_pid "$NGINX_PID"; stop_servers; cleanup' EXIT

setup_namespace
mkdir -p "$WORK/www"
head -c 4718592 /dev/urandom >"$WORK/big"
head -c 4194304 /dev/urandom >"$WORK/again"
gzip -1 -n -c "$WORK/big" >"$WORK/www/big.gz"
gzip -1 -n -c "$WORK/again" >"$WORK/www/again.gz"
chmod -R a+rX "$WORK"
start_nginx "    access_log $WORK/nginx/access.log;" ""
start_dnsmasq "$TAP" --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,1h

cat >"$WORK/model.nimb" <<'SCRIPT'
#!nimb
ifstat net0
ifconf net0 || goto failed
imgfetch -n big http://192.0.2.1/big.gz || goto failed
imgextract -n data big || goto failed
imgstat data
imgfree data
PING
ifclose net0
ifopen net0
ifconf net0 || goto failed
imgfetch -n again http://192.0.2.1/again.gz || goto failed
imgextract -n data2 again || goto failed
imgstat data2
imgfree data2
echo cable out
modellink net0 down
sleep 2
ifstat net0
echo cable back
modellink net0 up
sleep 2
ifstat net0
echo cable out again
modellink net0 down
ifconf -t 4000 net0 && goto failed || echo no lease without the cable
modellink net0 up
ifconf net0 || goto failed
echo model test finished
exit 0
:failed
echo model test failed
exit 1
SCRIPT
if [ -n "$FULLSIZE" ]; then
	sed -i 's/^PING$/ping -c 3 -s 1472 192.0.2.1 || goto failed/' "$WORK/model.nimb"
	start_capture
else
	sed -i '/^PING$/d' "$WORK/model.nimb"
fi

ip netns exec "$NS" timeout 150 "$HARNESS" --model "$MODEL:$TAP" "$WORK/model.nimb" \
	>"$WORK/system.out" 2>&1 </dev/null &
SYSTEM_PID=$!
wait_system
tr -d '\r' <"$WORK/system.out" >"$WORK/system.txt" && mv "$WORK/system.txt" "$WORK/system.out"

[ "$SYSTEM_RC" -eq 0 ] || fail "the script ended with status $SYSTEM_RC"
grep -q "^model test finished" "$WORK/system.out" || fail "the script did not finish"
if [ -n "$LEGACY" ]; then
	grep -q "^WARNING: Using legacy NIC wrapper on " "$WORK/system.out" || fail "no legacy wrapper warning"
fi
if [ -n "$FULLSIZE" ]; then
	stop_capture
	grep -q 'length 1514: 192\.0\.2\.1\.80 > 192\.0\.2\.1[0-9][0-9]\.[0-9]*: Flags' "$WORK/capture.txt" ||
		fail "no full-size TCP segment in the capture"
	grep -q 'length 1514: 192\.0\.2\.1[0-9][0-9] > 192\.0\.2\.1: ICMP echo request' "$WORK/capture.txt" ||
		fail "no full-size frame from the system in the capture"
fi
grep -q "^data : 4718592 bytes" "$WORK/system.out" || fail "the first file did not arrive whole"
grep -q "^data2 : 4194304 bytes" "$WORK/system.out" || fail "the file after the reopen did not arrive whole"
grep -q "^no lease without the cable" "$WORK/system.out" || fail "a lease came with the cable out"
[ "$(grep -c 'DHCPACK' "$WORK/dnsmasq.log")" -ge 3 ] || fail "dnsmasq did not acknowledge three leases"
[ "$(grep -c '"GET /[a-z]*.gz HTTP/1.1" 200' "$WORK/nginx/access.log")" -eq 2 ] || fail "nginx did not log both fetches"
if [ "$LINK" = link ]; then
	sed -n '/^cable out$/,/^cable back$/p' "$WORK/system.out" | grep -q '\[Link:down' ||
		fail "ifstat did not show the link down with the cable out"
	sed -n '/^cable back$/,/^cable out again$/p' "$WORK/system.out" | grep -q '\[Link:up' ||
		fail "ifstat did not show the link up with the cable back"
fi
echo "PASS"
