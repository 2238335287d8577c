#!/bin/bash
# prism2.sh NIMB_HOST_MODELS MODEL: the Prism2 driver (PCI or PLX9052 build)
# on its register model, whose firmware joins the scripted access points'
# air (the same access-point code as nimb-host's software radio) as the
# card's own firmware does: it scans, passes over a protected network and
# joins the open one, with dnsmasq and nginx behind it.  The device comes
# up as an Ethernet device, gets a lease and fetches 1.5 MiB of random data
# by HTTP (gzip's CRC-32 and size, checked by imgextract, catch a frame
# lost or garbled); then ifclose, ifopen, a second lease and fetch.  The
# air's capture shows the data in the clear as 802.11 frames, and the
# first file is found in it whole.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/../net_dhcp/dnsmasq.sh"
. "$(dirname "$0")/../net_http/nginx.sh"
. "$(dirname "$0")/air_lab.sh"
MODEL=$2
case $MODEL in
prism2pci) DRIVER=prism2_pci ;;
prism2plx) DRIVER=ma301 ;;
*) echo "prism2.sh: unknown model $MODEL" >&2; exit 2 ;;
esac

trap 'stop_pid "$NGINX_PID"; stop_servers; cleanup' EXIT

STATION=00:60:1d:12:34:56
BSSID=02:00:00:00:0b:01
air_lab_servers

# The protected network comes first in the scan (channel 1); the card's
# firmware has no key for it and joins the open one on channel 6.
cat >"$WORK/air" <<AIR
capture $WORK/air.pcap
ap 02:00:00:00:0b:02 1 -30 wpa2-psk nimb-locked
passphrase not for this card
ap $BSSID 6 -40 open nimb-open
tap $TAP
AIR

{
	printf '%s\n' '#!nimb' 'ifstat net0'
	air_lab_fetches
} >"$WORK/model.nimb"

air_lab_run "$MODEL"
! grep -q "^prism2 model:" "$out" || fail "the model found the driver at fault: $(grep "^prism2 model:" "$out")"
grep -q "^WARNING: Using legacy NIC wrapper on " "$out" || fail "no legacy wrapper warning"
# The access point's lines come between the join line and its "done".
grep -q "autojoin to any available access point (attempt 1)" "$out" || fail "no join line"
! grep -q "(attempt 2)" "$out" || fail "the first join attempt failed"
grep -q "^WARNING: Prism2 joined an open wireless network with no encryption" "$out" || fail "no open-network warning"
grep -q "^net0: $STATION using $DRIVER on .* (Ethernet)" "$out" || fail "net0 is not an Ethernet device of $DRIVER"
grep -q "ap: association request from $STATION for 'nimb-open'" "$out" || fail "no association with the open network"
! grep -q "ap: authentication request from $STATION" <(grep -v "algorithm 0" "$out") || fail "an authentication other than open system"
air_lab_check_fetches configuration
pcap="$WORK/air.pcap"
[ "$(tshark -r "$pcap" -Y "wlan.fc.type_subtype == 0x0001 && wlan.addr == $STATION && wlan.bssid == $BSSID" 2>/dev/null | wc -l)" -ge 1 ] ||
	fail "no association response in the capture"
[ "$(tshark -r "$pcap" -Y "wlan.bssid == 02:00:00:00:0b:02 && wlan.sa == $STATION && !(wlan.fc.type_subtype == 0x0004)" 2>/dev/null | wc -l)" = 0 ] ||
	fail "the station spoke to the protected network beyond a probe"
[ "$(tshark -r "$pcap" -Y "dhcp.option.dhcp == 5 && wlan.da == $STATION && wlan.fc.ds == 2" 2>/dev/null | wc -l)" -ge 1 ] ||
	fail "no DHCP ACK from the distribution system in the capture"
rm -rf "$WORK/objects"
tshark -r "$pcap" --export-objects "http,$WORK/objects" >/dev/null 2>&1
cmp -s "$WORK/objects/big.gz" "$WORK/www/big.gz" || fail "the download in the capture differs from the file served"
echo "PASS"
