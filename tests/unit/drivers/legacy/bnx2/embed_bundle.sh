#!/bin/bash
# embed_bundle.sh CMAKE CXX SOURCE_DIR WORK: the build's path for the
# NetXtreme II processor images.  A bundle of the right length (a pattern,
# no maker's code) becomes the byte array, byte for byte, and compiles into
# the driver's image unit; a bundle of another length is refused.
set -euo pipefail
CMAKE=$1 CXX=$2 SRC=$3 WORK=$4
rm -rf "$WORK"
mkdir -p "$WORK/out"
fail() { echo "FAIL: $*" >&2; exit 1; }

cat >"$WORK/embed.cmake" <<SCRIPT
include($SRC/cmake/bnx2-firmware.cmake)
nimb_bnx2_firmware(\${BUNDLE} \${OUT})
SCRIPT
python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 7 + (i >> 8)) & 0xff for i in range(81300)))' >"$WORK/good.bin"
"$CMAKE" -DBUNDLE="$WORK/good.bin" -DOUT="$WORK/out" -P "$WORK/embed.cmake" || fail "a whole bundle refused"
INC=$WORK/out/bnx2_firmware_bundle.inc
[ "$(grep -o '0x[0-9a-f][0-9a-f],' "$INC" | wc -l)" -eq 81300 ] || fail "not 81300 bytes embedded"
[ "$(grep -o '0x[0-9a-f][0-9a-f],' "$INC" | head -4 | tr -d '\n')" = "0x00,0x07,0x0e,0x15," ] || fail "first bytes differ"
[ "$(grep -o '0x[0-9a-f][0-9a-f],' "$INC" | sed -n 81300p)" = "0x$(python3 -c 'i=81299; print("%02x" % ((i * 7 + (i >> 8)) & 0xff))')," ] \
	|| fail "last byte differs"
"$CXX" -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -nostdinc++ -DNIMB_HOST=1 -DNIMB_BNX2_FIRMWARE_BUNDLE=1 \
	-I "$SRC/src" -I "$WORK/out" -c "$SRC/src/drivers/legacy/bnx2/bnx2_firmware.cpp" -o "$WORK/firmware.o" \
	|| fail "the embedded bundle does not compile into the driver"

head -c 81296 "$WORK/good.bin" >"$WORK/short.bin"
if "$CMAKE" -DBUNDLE="$WORK/short.bin" -DOUT="$WORK/out" -P "$WORK/embed.cmake" 2>"$WORK/short.err"; then
	fail "a short bundle accepted"
fi
tr -s " \n" "  " <"$WORK/short.err" | grep -q "81296 bytes, not 81300" || fail "no message for the short bundle"
rm -rf "$WORK"
