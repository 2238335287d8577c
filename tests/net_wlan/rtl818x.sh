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
. "$(dirname "$0")/air_lab.sh"
MODEL=$2

trap 'stop_pid "$NGINX_PID"; stop_servers; cleanup' EXIT

STATION=${3:-00:e0:4c:81:80:02}
PASS='correct horse battery'
SSID=nimb-rtl
air_lab_servers

cat >"$WORK/air" <<AIR
capture $WORK/air.pcap
ap 02:00:00:00:0a:01 6 -40 wpa2-psk $SSID
tap $TAP
passphrase $PASS
ap 02:00:00:00:0a:02 11 -70 open nimb-elsewhere
AIR

{
	printf '%s\n' '#!nimb' iwlist "set net0/key $PASS" "set net0/ssid $SSID"
	air_lab_fetches iwstat
} >"$WORK/model.nimb"

air_lab_run "$MODEL"
grep -q " $SSID .*02:00:00:00:0a:01 *6 *WPA2" "$out" || fail "iwlist: no WPA2 network"
grep -q " nimb-elsewhere .*02:00:00:00:0a:02 *11 *Open" "$out" || fail "iwlist: no open network"
[ "$(grep -c "ap: 4-way handshake message 4, pairwise key installed" "$out")" -ge 2 ] || fail "no 4-way handshake for each join"
air_lab_check_fetches join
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
