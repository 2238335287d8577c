#!/bin/bash
# Settings kept in an emulated adapter's EEPROM, and the configuration form
# over them.  The emulator's RTL8139 EEPROM reads but keeps no write (a
# word written with write-enable set reads back unchanged, and the part
# never signals ready), so a store must be refused with the read-back
# failure and show nothing afterwards, also after ifclose and through the
# form: the test image finds our form in the firmware's HII database, reads
# it with ExtractConfig (no secret in it) and routes a domain, which must
# be refused and stay unstored.  Run as root.
#
# usage: nvo_nic.sh --emu DIR --efi nimb.efi --app uefitest.efi --device MODEL
set -euo pipefail

HERE=$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")
EMU='' EFI='' APP='' DEVICE='' MAC=52:54:00:12:34:5b TIMEOUT=200
while [ $# -gt 0 ]; do
    case $1 in
        --emu) EMU=${2:?}; shift 2 ;;
        --efi) EFI=${2:?}; shift 2 ;;
        --app) APP=${2:?}; shift 2 ;;
        --device) DEVICE=${2:?}; shift 2 ;;
        --timeout) TIMEOUT=${2:?}; shift 2 ;;
        *) echo "nvo_nic.sh: bad argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$EMU" ] && [ -n "$EFI" ] && [ -n "$APP" ] && [ -n "$DEVICE" ] || { echo "nvo_nic.sh: missing arguments" >&2; exit 2; }
. "$HERE/nic_lab.sh"

lab_folders
boot_script <<SCRIPT
#!nimb
show net0.nvo/hostname || echo nothing stored yet
set net0.nvo/hostname nvo-first && echo stored in the eeprom || echo the eeprom kept no write
set net0.nvo/password secret-pw || echo the eeprom kept no password
ifclose net0
isset \${net0.nvo/hostname} && echo hostname wrongly shown || echo no hostname after ifclose
ifopen net0
chain tftp://192.0.2.1/uefitest.efi hii || goto failed
isset \${net0.nvo/domain} && echo domain wrongly shown || echo no domain after the route
$(script_end nvo)
SCRIPT

setup_bridge_namespace
start_lab_servers

add_nic n0 "$TAP" "$DEVICE,netdev=n0,mac=$MAC,romfile="

CHECKS=(--expect "nothing stored yet"
    --expect 'Could not store "hostname": Input/output error'
    --expect "the eeprom kept no write"
    --expect "no hostname after ifclose"
    --expect "uefitest: hii form found"
    --expect "uefitest: hii extract hostname= password missing"
    --expect "uefitest: hii route failed 0x8000000000000018"
    --expect "uefitest: hii extract after route domain="
    --expect "no domain after the route"
    --expect "nvo test finished")

boot_lab "${CHECKS[@]}" --stop-at "nvo test f"
