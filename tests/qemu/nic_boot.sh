#!/bin/bash
# The product's own drivers for emulated adapters under OVMF, several
# adapters in one boot, each on its own TAP on one bridge.  For each in
# turn: ifstat names the driver, DHCP (the first adapter boots from it, the
# others are configured by the script), a TFTP and a 16 MiB HTTP fetch
# checked by CRC-32, ifclose/ifopen and a second fetch, and the link taken
# down and up through the emulator's monitor; then the adapter is closed
# and the next one takes over.  Run as root.
#
# usage: nic_boot.sh --emu DIR --efi nimb.efi --app uefitest.efi
#                    --nic MODEL:NAME [--nic MODEL:NAME]...
# MODEL is the emulator's device, NAME the id entry the driver should take.
set -euo pipefail

HERE=$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")
EMU='' EFI='' APP='' TIMEOUT=600
NICS=()
while [ $# -gt 0 ]; do
    case $1 in
        --emu) EMU=${2:?}; shift 2 ;;
        --efi) EFI=${2:?}; shift 2 ;;
        --app) APP=${2:?}; shift 2 ;;
        --nic) NICS+=("${2:?}"); shift 2 ;;
        --timeout) TIMEOUT=${2:?}; shift 2 ;;
        *) echo "nic_boot.sh: bad argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$EMU" ] && [ -n "$EFI" ] && [ -n "$APP" ] && [ "${#NICS[@]}" -gt 0 ] || { echo "nic_boot.sh: missing arguments" >&2; exit 2; }
. "$HERE/nic_lab.sh"

lab_folders

setup_bridge_namespace
CHECKS=(--expect "Nimb initialising devices...ok") MON=()
{
    echo '#!nimb'
    for i in "${!NICS[@]}"; do
        model=${NICS[$i]%%:*} name=${NICS[$i]#*:}
        tap=$TAP$i
        ip -n "$NS" tuntap add dev "$tap" mode tap
        ip -n "$NS" link set "$tap" master br0
        ip -n "$NS" link set "$tap" up
        add_nic "n$i" "$tap" "$model,netdev=n$i,mac=52:54:00:12:34:5$i,romfile="
        # Files of their own per adapter: each fetch is checked by its
        # contents.  Many laps of a 16-descriptor ring.
        serve_files "$i" $((300001 + i)) $((16 * 1024 * 1024 + 12345 + i)) $((3 * 1024 * 1024 + i))
        CHECKS+=(--expect "using $name on 0000:00:")
        expect_fetches "$i"
        CHECKS+=(--expect "link $i wait failed while down"
            --expect "link $i back up")
        MON+=(--monitor-at "Taking link $i down" "set_link n$i off"
            --monitor-at "Bringing link $i back" "set_link n$i on")
        cat <<SCRIPT
ifstat net$i
$([ "$i" -eq 0 ] || echo "ifconf net$i || goto failed")
$(fetch_steps "net$i" "$i")
echo Taking link $i down
sleep 2
iflinkwait --timeout 2000 net$i && echo link $i wrongly up || echo link $i wait failed while down
ifstat net$i
echo Bringing link $i back
iflinkwait --timeout 20000 net$i && echo link $i back up || echo link $i never came back
ifstat net$i
ifclose net$i
SCRIPT
    done
    script_end adapter
} >"$WORK/tftp/boot.nimb"
chmod 644 "$WORK/tftp/boot.nimb"
CHECKS+=(--expect "adapter test finished")

start_lab_servers

boot_lab "${MON[@]}" "${CHECKS[@]}" --stop-at "adapter test f"
