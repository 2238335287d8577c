#!/bin/bash
# rtl818x.sh NIMB_HOST_MODELS MODEL [STATION]: an 802.11 driver on its
# register model (the RTL8180/RTL8185's, or another radio model whose
# station address is given), whose radio shares the scripted access
# points' air (the same access-point code as nimb-host's software radio).  iwlist shows the
# scripted networks; the station joins the WPA2-PSK one, gets a lease from
# dnsmasq behind it and fetches 1.5 MiB of random data from nginx (gzip's
# CRC-32 and size, checked by imgextract, catch a frame lost or garbled);
# then ifclose, ifopen, a second join and fetch.  tshark, given only the
# passphrase, decrypts the capture of the air and finds the first file.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/../net_dhcp/dnsmasq.sh"
. "$(dirname "$0")/../net_http/nginx.sh"
MODEL=$2

trap 'stop_pid "$NGINX_PID"; stop_servers; cleanup' EXIT

STATION=${3:-00:e0:4c:81:80:02}
PASS='correct horse battery'
SSID=nimb-rtl
setup_namespace
mkdir -p "$WORK/www"
head -c 1572864 /dev/urandom >"$WORK/big"
head -c 1048576 /dev/urandom >"$WORK/again"
gzip -1 -n -c "$WORK/big" >"$WORK/www/big.gz"
gzip -1 -n -c "$WORK/again" >"$WORK/www/again.gz"
chmod -R a+rX "$WORK"
start_nginx "    access_log $WORK/nginx/access.log;" ""
start_dnsmasq "$TAP" --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,1h

cat >"$WORK/air" <<AIR
capture $WORK/air.pcap
ap 02:00:00:00:0a:01 6 -40 wpa2-psk $SSID
tap $TAP
passphrase $PASS
ap 02:00:00:00:0a:02 11 -70 open nimb-elsewhere
AIR

cat >"$WORK/model.nimb" <<SCRIPT
#!nimb
iwlist
set net0/key $PASS
set net0/ssid $SSID
ifconf net0 || goto failed
iwstat
imgfetch -n big http://192.0.2.1/big.gz || goto failed
imgextract -n data big || goto failed
imgstat data
imgfree data
ifclose net0
ifopen net0
ifconf net0 || goto failed
imgfetch -n again http://192.0.2.1/again.gz || goto failed
imgextract -n data2 again || goto failed
imgstat data2
echo model test finished
exit 0
:failed
echo model test failed
exit 1
SCRIPT

ip netns exec "$NS" timeout 150 "$HARNESS" --air "$WORK/air" --model "$MODEL:air" "$WORK/model.nimb" \
	>"$WORK/system.out" 2>&1 </dev/null &
SYSTEM_PID=$!
wait_system
tr -d '\r' <"$WORK/system.out" | sed 's/\x1b\[[0-9;]*m//g' >"$WORK/system.txt" && mv "$WORK/system.txt" "$WORK/system.out"

out="$WORK/system.out"
[ "$SYSTEM_RC" -eq 0 ] || fail "the script ended with status $SYSTEM_RC"
grep -q "^model test finished" "$out" || fail "the script did not finish"
grep -q " $SSID .*02:00:00:00:0a:01 *6 *WPA2" "$out" || fail "iwlist: no WPA2 network"
grep -q " nimb-elsewhere .*02:00:00:00:0a:02 *11 *Open" "$out" || fail "iwlist: no open network"
[ "$(grep -c "ap: 4-way handshake message 4, pairwise key installed" "$out")" -ge 2 ] || fail "no 4-way handshake for each join"
grep -q "^data : 1572864 bytes" "$out" || fail "the first file did not arrive whole"
grep -q "^data2 : 1048576 bytes" "$out" || fail "the file after the reopen did not arrive whole"
[ "$(grep -c "DHCPACK(.*) 192.0.2.1[0-9][0-9] $STATION" "$WORK/dnsmasq.log")" -ge 2 ] || fail "no DHCP lease for each join"
[ "$(grep -c '"GET /[a-z]*.gz HTTP/1.1" 200' "$WORK/nginx/access.log")" -eq 2 ] || fail "nginx did not log both fetches"
pcap="$WORK/air.pcap"
[ "$(tshark -r "$pcap" -o wlan.enable_decryption:FALSE -Y 'ip' 2>/dev/null | wc -l)" = 0 ] ||
	fail "IP readable on the air without the key"
keys=(-o wlan.enable_decryption:TRUE -o "uat:80211_keys:\"wpa-pwd\",\"$PASS:$SSID\"")
[ "$(tshark -r "$pcap" "${keys[@]}" -Y "dhcp.option.dhcp == 5 && wlan.da == $STATION" 2>/dev/null | wc -l)" -ge 1 ] ||
	fail "tshark found no DHCP ACK in the decrypted capture"
rm -rf "$WORK/objects"
tshark -r "$pcap" "${keys[@]}" --export-objects "http,$WORK/objects" >/dev/null 2>&1
cmp -s "$WORK/objects/big.gz" "$WORK/www/big.gz" || fail "the decrypted download differs from the file served"
echo "PASS"
