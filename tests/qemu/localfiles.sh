#!/bin/bash
# Local files under OVMF: the product reads a file of a FAT disk named by
# its volume label ("file://LABEL/dir/x.txt", the label in any case), and a
# label no volume has gives "No such file or directory".  The disk is made
# with mtools; the commands are typed at the product's command line, and
# the run ends once the last one has failed.  The ESP the product starts
# from holds "autoexec.nimb" at its root, which start-up registers as an
# image behind the boot menu (the menu runs first, so the script waits to
# be run by hand), and hello.txt beside the product's own file, which
# "file:hello.txt" reads.
#
# usage: localfiles.sh --emu DIR --efi nimb.efi [--timeout SECS]
set -euo pipefail

HERE=$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")
EMU='' EFI='' TIMEOUT=120
while [ $# -gt 0 ]; do
    case $1 in
        --emu) EMU=${2:?}; shift 2 ;;
        --efi) EFI=${2:?}; shift 2 ;;
        --timeout) TIMEOUT=${2:?}; shift 2 ;;
        *) echo "localfiles.sh: bad argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$EMU" ] && [ -n "$EFI" ] || { echo "localfiles.sh: missing arguments" >&2; exit 2; }
command -v mformat >/dev/null || { echo "localfiles.sh: mtools missing (tools/install-deps.sh)"; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
DISK=$WORK/disk.img
# Contents whose size and text show up in the image listing.
printf 'local file contents, 37 bytes long.\n' >"$WORK/x.txt"
dd if=/dev/zero of="$DISK" bs=1M count=8 status=none
mformat -i "$DISK" -v NIMBDISK ::
mmd -i "$DISK" ::/dir
mcopy -i "$DISK" "$WORK/x.txt" ::/dir/x.txt
printf '%s\n' '#!nimb' 'echo autoexec from the ESP ran' >"$WORK/autoexec.nimb"
printf 'hello beside the product\n' >"$WORK/hello.txt"

COMMANDS='imgstat && imgexec autoexec.nimb && imgfetch --name hello.txt file:hello.txt && imgstat hello.txt && imgfetch file://nimbdisk/dir/x.txt && imgstat x.txt && imgfetch file://NOSUCHDISK/dir/x.txt'
exec "$HERE/run_efi_test.sh" --emu "$EMU" --efi "$EFI" --timeout "$TIMEOUT" --boot \
    --key-at "Press Ctrl-B" '\x02' --key-at "Nimb> " "$COMMANDS\\r" \
    --esp-file "$WORK/autoexec.nimb:autoexec.nimb" --esp-file "$WORK/hello.txt:EFI/BOOT/hello.txt" \
    --expect "autoexec.nimb : $(stat -c %s "$WORK/autoexec.nimb") bytes [script]" \
    --expect "autoexec from the ESP ran" \
    --expect "hello.txt : $(stat -c %s "$WORK/hello.txt") bytes" \
    --expect "x.txt : $(stat -c %s "$WORK/x.txt") bytes" \
    --expect "No such file or directory" \
    --stop-at "No such file or directory" \
    -- -drive "format=raw,file=$DISK,if=virtio"
