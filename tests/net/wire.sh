# The capture ($WORK/capture.pcap, see start_capture in lib.sh) decoded by
# tshark, for tests whose claim is about the wire.  Sourced after lib.sh.

command -v tshark >/dev/null || fail "tshark is missing (tools/install-deps.sh)"

# wire FILTER FIELD...: one line per frame the display filter matches, the
# fields separated by "|" (several values of one field by ",").
wire() {
	local filter=$1 field args=()
	shift
	for field in "$@"; do
		args+=(-e "$field")
	done
	# A filter tshark cannot read fails the test instead of matching nothing.
	tshark -r "$WORK/capture.pcap" -n -Y "$filter" -T fields -E separator='|' -E occurrence=a -E aggregator=, \
		"${args[@]}" 2>"$WORK/tshark.err" || fail "tshark: $(grep -v 'as user "root"' "$WORK/tshark.err" | head -n 3)" >&2
}

# wire_has FILTER WHAT / wire_none FILTER WHAT: some frame, or none, matches.
wire_has() {
	wire "$1" frame.number >"$WORK/wire.out"
	[ -s "$WORK/wire.out" ] || fail "$2 (no frame matches: $1)"
}
wire_none() {
	wire "$1" frame.number >"$WORK/wire.out"
	[ ! -s "$WORK/wire.out" ] || fail "$2 (frames match: $1)"
}
