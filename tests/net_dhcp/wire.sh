#!/bin/bash
# Our DHCP and TFTP requests on the wire, decoded by tshark from a tcpdump
# capture: the options of DISCOVER and REQUEST in their fixed order with
# their values, the header fields (secs counts the expiries), the timing
# of the first REQUEST against a server that offers no PXE information
# (two DISCOVERs 1 s apart, the REQUEST 3 s after the first), and the read
# request's path, mode and options.
. "$(dirname "$0")/../net/lib.sh"
. "$(dirname "$0")/dnsmasq.sh"

setup_namespace
mkdir -p "$WORK/tftp/sub"
head -c 5000 /dev/urandom >"$WORK/tftp/sub/file.bin"
chmod -R a+rX "$WORK"
start_dnsmasq "$TAP" --dhcp-range=192.0.2.100,192.0.2.150 --enable-tftp --tftp-root="$WORK/tftp"

cat >"$WORK/script.nimb" <<'SCRIPT'
#!nimb
dhcp net0
imgfetch tftp://192.0.2.1/sub/file.bin
imgstat
SCRIPT
start_capture
run_host "$WORK/script.nimb"
stop_capture
[ "$SYSTEM_RC" -eq 0 ] || fail "nimb-host ended with $SYSTEM_RC"
grep -q '^file.bin : 5000 bytes' "$WORK/system.out" || fail "the file did not arrive whole"
mac=$(sed -n 's/^Configuring (net0 \([0-9a-f:]*\)).*/\1/p' "$WORK/system.out")
[ -n "$mac" ] || fail "no hardware address shown"

# One line per DHCP packet; repeated fields joined by ",".
tshark -r "$WORK/capture.pcap" -Y dhcp -T fields -E occurrence=a -E aggregator=, -E separator='|' \
	-e frame.time_relative -e dhcp.option.dhcp -e dhcp.type -e dhcp.hw.type -e dhcp.hw.len -e dhcp.id \
	-e dhcp.secs -e dhcp.flags -e dhcp.ip.client -e dhcp.ip.your -e dhcp.hw.mac_addr \
	-e ip.src -e ip.dst -e udp.srcport -e udp.dstport -e dhcp.option.type -e dhcp.option.value \
	-e dhcp.option.end >"$WORK/dhcp.txt" 2>"$WORK/tshark.err" || fail "tshark: $(cat "$WORK/tshark.err")"
tshark -r "$WORK/capture.pcap" -Y 'tftp.opcode == 1' -T fields -E occurrence=a -E aggregator=, \
	-E separator='|' -e ip.dst -e udp.dstport -e tftp.source_file -e tftp.type -e tftp.option.name \
	-e tftp.option.value >"$WORK/rrq.txt" 2>"$WORK/tshark.err" || fail "tshark: $(cat "$WORK/tshark.err")"

python3 - "$WORK/dhcp.txt" "$WORK/rrq.txt" "$mac" >"$WORK/check.txt" 2>&1 <<'PY' || fail "$(cat "$WORK/check.txt")"
import sys

dhcp_lines, rrq_lines, mac = (open(sys.argv[1]).read().splitlines(), open(sys.argv[2]).read().splitlines(),
	sys.argv[3])
keys = ("time msgtype op htype hlen xid secs flags ciaddr yiaddr chaddr src dst sport dport types values end").split()
packets = [dict(zip(keys, line.split("|"))) for line in dhcp_lines]
errors = []

def check(what, got, want):
	if got != want:
		errors.append(f"{what}: {got!r}, expected {want!r}")

ours = [p for p in packets if p["sport"] == "68"]
offers = [p for p in packets if p["msgtype"] == "2"]
first_request = next(i for i, p in enumerate(ours) if p["msgtype"] == "3")
discovers = ours[:first_request]
request = ours[first_request]
check("messages before the first REQUEST", [p["msgtype"] for p in discovers], ["1", "1"])
if not offers:
	sys.exit("no DHCPOFFER seen")

# The template's options, then 175 and the client identifier (option 97
# only where a "uuid" setting exists; the host has none); the REQUEST adds
# the server identifier and the requested address.  The end option closes.
common = [("53", None), ("57", "05c0"), ("93", "0007"), ("94", "01030a"),
	("60", b"PXEClient:Arch:00007:UNDI:003010".hex()), ("77", b"Nimb".hex()),
	("55", bytes([1, 3, 6, 7, 12, 15, 17, 26, 43, 60, 66, 67, 119, 128, 129, 130, 131, 132, 133, 134, 135,
		175, 203]).hex()), ("175", None), ("61", "01" + mac.replace(":", ""))]
# The flags in table order; nimb-host has all but the UEFI image type and
# the SAN protocols.
features = [23, 36, 19, 17, 39, 21, 27, 38, 18]
host_features = [23, 19, 17, 39, 21, 27, 38, 18]

def check_packet(name, p, msgtype, extra):
	types, values = p["types"].split(","), p["values"].split(",")
	want = common + extra
	# tshark lists the end option as a type without a value.
	check(f"{name} option order", types[:-1], [t for t, _ in want])
	check(f"{name} end option", p["end"], "255")
	got = dict(zip(types, values))
	check(f"{name} message type", got.get("53"), "0" + msgtype)
	for tag, value in want:
		if value is not None:
			check(f"{name} option {tag}", got.get(tag), value)
	# 175: the bus id first (inserted at the front), the version, then
	# one-byte feature flags of value 1 in the table's order.
	inner = bytes.fromhex(got.get("175", ""))
	check(f"{name} 175.177 bus id", inner[:2], bytes([177, 5]))
	check(f"{name} 175.235 version", inner[7:9], bytes([235, 3]))
	rest = inner[12:]
	flags = [rest[i] for i in range(0, len(rest), 3)]
	check(f"{name} feature flags", [rest[i + 1:i + 3] for i in range(0, len(rest), 3)],
		[b"\x01\x01"] * len(flags))
	check(f"{name} feature order", flags, [f for f in features if f in host_features])
	# Option 61 repeats the hardware type and address: the header's come first.
	check(f"{name} header", (p["op"], p["htype"].split(",")[0], p["hlen"], p["flags"], p["ciaddr"],
		p["chaddr"].split(",")[0]), ("1", "0x01", "6", "0x0000", "0.0.0.0", mac))
	check(f"{name} addresses", (p["src"], p["sport"], p["dst"], p["dport"]),
		("0.0.0.0", "68", "255.255.255.255", "67"))

for i, p in enumerate(discovers):
	check_packet(f"DISCOVER {i + 1}", p, "1", [])
offered = offers[0]["yiaddr"]
check_packet("REQUEST", request, "3",
	[("54", bytes(map(int, "192.0.2.1".split("."))).hex()), ("50", bytes(map(int, offered.split("."))).hex())])
check("transaction ids", {p["xid"] for p in ours}, {discovers[0]["xid"]})
# secs = expiries << 2 | 2 once an offer is chosen: the first two timer
# expiries sent the DISCOVERs, the third entered "request", the fourth
# sent the REQUEST.
check("secs", [p["secs"] for p in discovers + [request]], ["4", "10", "18"])

# The discovery state's timer: 1 s, then 2 s; without PXE information the
# offer is requested at the first expiry after 2 s.
t0 = float(discovers[0]["time"])
second = float(discovers[1]["time"]) - t0
first_request_at = float(request["time"]) - t0
if not 0.9 <= second <= 1.2:
	errors.append(f"second DISCOVER after {second:.3f} s, expected 1 s")
if not 2.9 <= first_request_at <= 3.4:
	errors.append(f"first REQUEST after {first_request_at:.3f} s, expected 3 s")

# One read request: the path without its leading "/", octet, and
# blksize (1432, below the consumer's window) then tsize 0.
check("read requests", len(rrq_lines), 1)
if rrq_lines:
	check("read request", rrq_lines[0].split("|"),
		["192.0.2.1", "69", "sub/file.bin", "octet", "blksize,tsize", "1432,0"])

if errors:
	sys.exit("\n".join(errors))
print("checked", len(ours), "DHCP requests and", len(rrq_lines), "read request")
PY
echo "PASS"
