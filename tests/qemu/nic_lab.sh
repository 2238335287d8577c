# Sourced by the OVMF network tests once their arguments are read (EMU, EFI,
# APP, TIMEOUT): needs root, makes the paths absolute, and brings in the
# namespace lab of ../net/lib.sh with dnsmasq and nginx, both stopped by PID
# on exit.  The helpers below serve the adapter tests' common run: a test
# image, random files fetched by it and checked by size and CRC-32, a
# boot.nimb script, and the product booted from the ESP on the NIC array.
LAB_DIR=$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")

[ "$(id -u)" -eq 0 ] || { echo "${0##*/}: needs root (namespaces)"; exit 77; }
EMU=$(realpath -- "$EMU") EFI=$(realpath -- "$EFI") APP=$(realpath -- "$APP")

# Namespace, TAP, work folder, stop_pid, removal on exit; dnsmasq by PID.
. "$LAB_DIR/../net/lib.sh" ""
. "$LAB_DIR/../net_dhcp/dnsmasq.sh"
. "$LAB_DIR/../net_http/nginx.sh"
trap 'stop_pid "$NGINX_PID"; stop_servers; cleanup' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The served folders, tftp/ (holding the test image as uefitest.efi) and
# www/.  dnsmasq serves TFTP as nobody: everything under the root must be
# readable.
lab_folders() {
    chmod 755 "$WORK"
    mkdir -m 755 "$WORK/tftp" "$WORK/www"
    install -m 644 "$APP" "$WORK/tftp/uefitest.efi"
}

# random_file BYTES PATH: contents that show up wrong if a block is lost,
# doubled or misplaced.
random_file() {
    head -c "$1" /dev/urandom >"$2"
    chmod 644 "$2"
}

# serve_files SUFFIX SMALL BIG AGAIN: tftp/smallSUFFIX.dat and
# www/bigSUFFIX.dat and www/againSUFFIX.dat of the sizes given.
serve_files() {
    random_file "$2" "$WORK/tftp/small$1.dat"
    random_file "$3" "$WORK/www/big$1.dat"
    random_file "$4" "$WORK/www/again$1.dat"
}

# The boot script, from standard input, as tftp/boot.nimb.
boot_script() {
    cat >"$WORK/tftp/boot.nimb"
    chmod 644 "$WORK/tftp/boot.nimb"
}

# fetch_steps NET SUFFIX: script lines that fetch the served files through
# the test image, the last after ifclose/ifopen and a new DHCP on NET.
fetch_steps() {
    cat <<SCRIPT
chain tftp://192.0.2.1/uefitest.efi tftp://192.0.2.1/small$2.dat || goto failed
chain tftp://192.0.2.1/uefitest.efi http://192.0.2.1/big$2.dat || goto failed
ifclose $1
ifopen $1
ifconf $1 || goto failed
chain tftp://192.0.2.1/uefitest.efi http://192.0.2.1/again$2.dat || goto failed
SCRIPT
}

# script_end WHAT: the script's end, "WHAT test finished" or, from the
# label "failed", "WHAT test failed".
script_end() {
    cat <<SCRIPT
echo $1 test finished
exit 0
:failed
echo $1 test failed
exit 1
SCRIPT
}

# "bytes <size> crc32 <8 hex digits>" of a file, as the test image prints them.
size_crc() {
    python3 -c 'import sys, zlib; d = open(sys.argv[1], "rb").read(); print("bytes %d crc32 %08x" % (len(d), zlib.crc32(d)))' "$1"
}

# fetched URI FILE: the test image's line for a good fetch of FILE's contents.
fetched() {
    echo "uefitest: fetched $1 status 0x0000000000000000 $(size_crc "$2") positions in order"
}

# expect_fetches SUFFIX: the fetches of serve_files SUFFIX, added to CHECKS.
expect_fetches() {
    CHECKS+=(--expect "$(fetched "tftp://192.0.2.1/small$1.dat" "$WORK/tftp/small$1.dat")"
        --expect "$(fetched "http://192.0.2.1/big$1.dat" "$WORK/www/big$1.dat")"
        --expect "$(fetched "http://192.0.2.1/again$1.dat" "$WORK/www/again$1.dat")")
}

# nginx on www/ and dnsmasq on br0: DHCP leases, TFTP from tftp/, boot.nimb
# as the boot file.
start_lab_servers() {
    start_nginx "    access_log $WORK/nginx/access.log;" ""
    start_dnsmasq br0 --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,1h \
        --enable-tftp --tftp-root="$WORK/tftp" --dhcp-boot=boot.nimb
}

# add_nic ID TAP DEVICE: an emulated adapter (DEVICE, naming netdev=ID) on
# the namespace's TAP, added to NIC.
NIC=()
add_nic() {
    NIC+=(-netdev "tap,id=$1,ifname=$2,script=no,downscript=no" -device "$3")
}

# boot_lab ARG...: the product booted from the ESP inside the namespace on
# the NIC array, a space typed at its Ctrl-B prompt and Enter at its menu;
# the ARGs go to run_efi_test.sh.  Exits with its status, after the tail of
# dnsmasq's log on a failure.
boot_lab() {
    local rc=0
    "$LAB_DIR/run_efi_test.sh" --emu "$EMU" --efi "$EFI" --timeout "$TIMEOUT" --boot --netns "$NS" \
        --key-at "Press Ctrl-B" " " --key-at "Network boot options for" '\r' "$@" -- "${NIC[@]}" || rc=$?
    if [ "$rc" -ne 0 ] && [ -f "$WORK/dnsmasq.log" ]; then
        echo "---- dnsmasq log ----"
        tail -n 30 "$WORK/dnsmasq.log"
    fi
    exit "$rc"
}
