#!/bin/bash
# WPA2 with CCMP and WPA with TKIP on nimb-host's software wireless
# device: the scripted access point runs the 4-way (and, for WPA, the
# group) handshake with the stack, then a DHCP lease from dnsmasq and a
# download from nginx cross the air encrypted, and the kernel's broadcast
# ARP request reaches the system under the group key.  tshark, given only the
# passphrase and the network name, decrypts each capture: the handshake
# it derives its keys from must be genuine, and the file it finds in the
# decrypted HTTP must be the one served.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/../net_dhcp/dnsmasq.sh"
. "$(dirname "$0")/../net_http/nginx.sh"

trap 'stop_pid "$NGINX_PID"; stop_servers; cleanup' EXIT

STATION=02:57:4c:00:00:01
PASS='correct horse battery'
setup_namespace
mkdir -p "$WORK/www"
head -c 200000 /dev/urandom >"$WORK/www/file.bin"
chmod -R a+rX "$WORK"
start_nginx "    access_log $WORK/nginx/access.log;" ""
start_dnsmasq "$TAP" --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,1h

cat >"$WORK/wpa.nimb" <<SCRIPT
#!nimb
set net0/key $PASS
ifconf net0
iwstat
imgfetch -n got http://192.0.2.1/file.bin
imgstat
sleep 5
ifclose net0
SCRIPT

run_join() {	# NAME SECURITY SSID: one join and download, its capture
	local name=$1 security=$2 ssid=$3
	cat >"$WORK/$name.air" <<AIR
capture $WORK/$name.pcap
ap 02:00:00:00:0a:01 6 -40 $security $ssid
tap $TAP
passphrase $PASS
AIR
	ip netns exec "$NS" timeout 60 "$HARNESS" --wlan "$WORK/$name.air" "$WORK/wpa.nimb" \
		>"$WORK/$name.out" 2>&1 </dev/null &
	SYSTEM_PID=$!
	# While the system waits after its download, the kernel looks for it
	# afresh: its ARP request crosses the air under the group key.
	for _ in $(seq 300); do
		grep -q "^got : " "$WORK/$name.out" 2>/dev/null && break
		sleep 0.1
	done
	local ip
	ip=$(awk -v mac="$STATION" '$2 == mac { ip = $3 } END { print ip }' "$WORK/leases")
	in_ns ip neigh flush dev "$TAP"
	if [ -n "$ip" ] && in_ns ping -c 2 -W 2 "$ip" >"$WORK/$name.ping" 2>&1; then
		echo answered >>"$WORK/$name.ping"
	fi
	wait_system
	tr -d '\r' <"$WORK/$name.out" | sed 's/\x1b\[[0-9;]*m//g' >"$WORK/$name.txt"
}

check_run() {	# NAME SSID
	local name=$1 ssid=$2
	local out="$WORK/$name.txt" pcap="$WORK/$name.pcap"
	cp "$out" "$WORK/system.out"
	grep -q "ap: 4-way handshake message 4, pairwise key installed" "$out" || fail "$name: no 4-way handshake"
	grep -q "^got : 200000 bytes" "$out" || fail "$name: the download did not arrive whole"
	grep -q "^  \[802.11 SSID '$ssid', Ch:6 Sig:-40 dBm" "$out" || fail "$name: iwstat shows no association"
	grep -q "ap: undecryptable\|ap: key frame with a wrong MIC" "$out" && fail "$name: the access point refused a frame"
	# On the air: every data frame but the key exchange is protected, and
	# without the key nothing of IP can be read.
	local plain
	plain=$(tshark -r "$pcap" -o wlan.enable_decryption:FALSE -Y 'wlan.fc.type == 2 && !eapol && wlan.fc.protected == 0' 2>/dev/null | wc -l)
	[ "$plain" = 0 ] || fail "$name: $plain data frames crossed in the clear"
	[ "$(tshark -r "$pcap" -o wlan.enable_decryption:FALSE -Y 'ip' 2>/dev/null | wc -l)" = 0 ] ||
		fail "$name: IP readable without the key"
	[ "$(tshark -r "$pcap" -o wlan.enable_decryption:FALSE -Y 'wlan.fc.protected == 1' 2>/dev/null | wc -l)" -ge 100 ] ||
		fail "$name: too few protected frames"
	grep -q "^answered" "$WORK/$name.ping" || fail "$name: no answer to a ping after a broadcast ARP request: $(cat "$WORK/$name.ping")"
	[ "$(tshark -r "$pcap" -o wlan.enable_decryption:FALSE -Y 'wlan.fc.fromds == 1 && wlan.da == ff:ff:ff:ff:ff:ff && wlan.fc.protected == 1' 2>/dev/null | wc -l)" -ge 1 ] ||
		fail "$name: no protected broadcast frame"
	# With the passphrase: the handshake, DHCP and the download decrypt.
	local keys=(-o wlan.enable_decryption:TRUE -o "uat:80211_keys:\"wpa-pwd\",\"$PASS:$ssid\"")
	[ "$(tshark -r "$pcap" "${keys[@]}" -Y 'eapol.keydes.type' 2>/dev/null | wc -l)" -ge 4 ] ||
		fail "$name: fewer than four key frames"
	[ "$(tshark -r "$pcap" "${keys[@]}" -Y "dhcp.option.dhcp == 5 && wlan.da == $STATION" 2>/dev/null | wc -l)" -ge 1 ] ||
		fail "$name: tshark found no DHCP ACK in the decrypted capture"
	[ "$(tshark -r "$pcap" "${keys[@]}" -Y "wlan.sa == $STATION && http.request.uri == \"/file.bin\"" 2>/dev/null | wc -l)" = 1 ] ||
		fail "$name: tshark found no HTTP request in the decrypted capture"
	[ "$(tshark -r "$pcap" "${keys[@]}" -Y 'wlan.da == ff:ff:ff:ff:ff:ff && wlan.fc.protected == 1 && arp.opcode == 1' 2>/dev/null | wc -l)" -ge 1 ] ||
		fail "$name: tshark could not read the ARP request sent under the group key"
	rm -rf "$WORK/$name.objects"
	tshark -r "$pcap" "${keys[@]}" --export-objects "http,$WORK/$name.objects" >/dev/null 2>&1
	cmp -s "$WORK/$name.objects/file.bin" "$WORK/www/file.bin" ||
		fail "$name: the decrypted download differs from the file served"
}

run_join wpa2 wpa2-psk nimb-wpa2
run_join wpa wpa-psk nimb-wpa
check_run wpa2 nimb-wpa2
check_run wpa nimb-wpa
grep -q "ap: group handshake message 2, group key installed" "$WORK/wpa.txt" || fail "wpa: no group handshake"
[ "$(grep -c "DHCPACK(.*) 192.0.2.1[0-9][0-9] $STATION" "$WORK/dnsmasq.log")" -ge 2 ] || fail "no DHCP lease for each join"
[ "$(grep -c '"GET /file.bin HTTP/1.1" 200' "$WORK/nginx/access.log")" = 2 ] || fail "nginx did not serve both downloads"
echo "PASS"
