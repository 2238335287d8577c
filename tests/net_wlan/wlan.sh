#!/bin/bash
# nimb-host on the software wireless device: iwlist shows the scripted
# access points, ifconf joins the open one and takes a DHCP lease from
# dnsmasq through it (found by an active scan), a download from nginx crosses it, iwstat shows the
# association; a deauthentication from another address changes nothing,
# one from the access point is followed by a rescan and a new association.
# The frames both ways are captured as 802.11 and decoded by tshark.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/../net_dhcp/dnsmasq.sh"
. "$(dirname "$0")/../net_http/nginx.sh"

trap 'stop_pid "$NGINX_PID"; stop_servers; cleanup' EXIT

STATION=02:57:4c:00:00:01
setup_namespace
mkdir -p "$WORK/www"
head -c 300000 /dev/urandom >"$WORK/www/file.bin"
chmod -R a+rX "$WORK"
start_nginx "    access_log $WORK/nginx/access.log;" ""
start_dnsmasq "$TAP" --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,1h

cat >"$WORK/air" <<AIR
capture $WORK/air.pcap
ap 02:00:00:00:0a:01 6 -40 open nimb-open
tap $TAP
deauth 1500 02:00:00:00:0b:99
deauth 10000 ap
ap 02:00:00:00:0a:02 1 -60 wpa2-psk nimb-secure
ap 02:00:00:00:0a:03 11 -75 wpa-psk a-very-long-network-name
ap 02:00:00:00:0a:04 11 -70 open esc\x1b[2Jname
AIR

cat >"$WORK/wlan.nimb" <<'SCRIPT'
#!nimb
iwlist
set active-scan 1
ifconf net0
iwstat
imgfetch -n one http://192.0.2.1/file.bin
sleep 4
echo after-foreign
iwstat
imgfetch -n two http://192.0.2.1/file.bin
sleep 8
echo after-deauth
iwstat
imgfetch -n three http://192.0.2.1/file.bin
imgstat
ifclose net0
SCRIPT
ip netns exec "$NS" timeout 90 "$HARNESS" --wlan "$WORK/air" "$WORK/wlan.nimb" >"$WORK/system.out" 2>&1 </dev/null &
SYSTEM_PID=$!
wait_system
tr -d '\r' <"$WORK/system.out" | sed 's/\x1b\[[0-9;]*m//g' >"$WORK/system.txt"
out="$WORK/system.txt"

# The scan table as printed (signal + 100, names cut at 21 with ">", an
# escape byte shown as "?").
grep -qxF 'Networks on net0:' "$out" || fail "iwlist: no title"
grep -qxF '[Sig] SSID                  BSSID              Ch  Crypt/Auth' "$out" || fail "iwlist: no header"
grep -qxF '[ 60] nimb-open             02:00:00:00:0a:01   6  Open  ' "$out" || fail "iwlist: open network"
grep -qxF '[ 40] nimb-secure           02:00:00:00:0a:02   1  WPA2  PSK' "$out" || fail "iwlist: WPA2 network"
grep -qxF '[ 25] a-very-long-network-> 02:00:00:00:0a:03  11  WPA   PSK' "$out" || fail "iwlist: long name"
grep -qxF '[ 30] esc?[2Jname           02:00:00:00:0a:04  11  Open  ' "$out" || fail "iwlist: escape in a name"
grep -q $'\x1b\[2J' "$WORK/system.out" && fail "an escape sequence from the air reached the console"

grep -q "DHCPACK(.*) 192.0.2.1[0-9][0-9] $STATION" "$WORK/dnsmasq.log" || fail "no DHCP lease for the station"
[ "$(grep -c "^  \[802.11 SSID 'nimb-open', Ch:6 Sig:-40 dBm" "$out")" = 3 ] ||
	fail "iwstat did not show the association three times"
for name in one two three; do
	grep -q "^$name : 300000 bytes" "$out" || fail "download $name did not arrive whole"
done
[ "$(grep -c '"GET /file.bin HTTP/1.1" 200' "$WORK/nginx/access.log")" = 3 ] || fail "nginx did not serve three downloads"

grep -q "ap: deauthentication sent as 02:00:00:00:0b:99" "$out" || fail "the foreign deauthentication was not sent"
grep -q "ap: deauthentication sent as 02:00:00:00:0a:01" "$out" || fail "the access point's deauthentication was not sent"
grep -q "ap: disassociation from $STATION" "$out" || fail "closing did not disassociate"
# One association, none after the foreign deauthentication, one more after
# the access point's (which a scan of its own precedes).
[ "$(grep -o "ap: association request from $STATION for 'nimb-open'" "$out" | wc -l)" = 2 ] ||
	fail "expected exactly two associations: $(grep -o "ap: [^.]*" "$out")"

# The capture: the stack's frames decoded as 802.11.
decode() { tshark -r "$WORK/air.pcap" -Y "$1" -T fields -e frame.number 2>/dev/null | wc -l; }
# The join scans actively: wildcard probe requests with the rates.
[ "$(decode "wlan.fc.type_subtype == 0x0004 && wlan.sa == $STATION && wlan.da == ff:ff:ff:ff:ff:ff && wlan.tag.number == 0 && wlan.supported_rates")" -ge 1 ] ||
	fail "capture: no probe requests"
grep -q "ap: probe request from $STATION" "$out" || fail "the access point heard no probe request"
[ "$(decode "wlan.fc.type_subtype == 0x000b && wlan.sa == $STATION && wlan.fixed.auth.alg == 0 && wlan.fixed.auth_seq == 1")" -ge 2 ] ||
	fail "capture: no open-system authentication requests"
[ "$(decode "wlan.fc.type_subtype == 0x0000 && wlan.sa == $STATION && wlan.ssid == \"nimb-open\" && wlan.fixed.capabilities.ess == 1 && wlan.supported_rates")" = 2 ] ||
	fail "capture: association requests not as expected"
[ "$(decode "wlan.fc.type_subtype == 0x0020 && wlan.sa == $STATION && wlan.fc.tods == 1 && wlan.bssid == 02:00:00:00:0a:01 && llc.type == 0x0800 && dhcp.option.dhcp == 3")" -ge 1 ] ||
	fail "capture: no DHCP request in an 802.11 data frame"
[ "$(decode "wlan.sa == $STATION && http.request.method == \"GET\" && http.request.uri == \"/file.bin\"")" = 3 ] ||
	fail "capture: the HTTP requests did not decode"
echo "PASS"
