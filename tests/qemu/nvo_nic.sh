#!/bin/bash
# Settings kept in an emulated adapter's EEPROM: the first boot stores one
# into the adapter's "nvo" block, sees it after ifclose, lets the test image
# change another through the firmware's configuration form (HII), and
# reboots the machine; the second boot probes the adapter afresh and shows
# both values read back from the EEPROM.  Run as root.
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
# The test image's form step stores "nvo-form" as the domain through
# RouteConfig and reads the form's values back through ExtractConfig.
boot_script <<SCRIPT
#!nimb
isset \${net0.nvo/hostname} && goto second ||
show net0.nvo/hostname || echo nothing stored yet
set net0.nvo/hostname nvo-first
ifclose net0
show net0.nvo/hostname
echo skip hii
show net0.nvo/domain
echo Rebooting for a fresh probe
reboot
:second
echo Probed again
show net0.nvo/hostname
show net0.nvo/domain
echo after probe hostname=\${net0.nvo/hostname} domain=\${net0.nvo/domain}
$(script_end nvo)
SCRIPT

setup_bridge_namespace
start_lab_servers

add_nic n0 "$TAP" "$DEVICE,netdev=n0,mac=$MAC,romfile="

CHECKS=(--expect "nothing stored yet"
    --expect "uefitest: hii form found"
    --expect "uefitest: hii route stored"
    --expect "net0.nvo/hostname:string = nvo-first"
    --expect "net0.nvo/domain:string = nvo-form"
    --expect "after probe hostname=nvo-first domain=nvo-form"
    --expect "nvo test finished")

boot_lab --key-at-nth 2 "Press Ctrl-B" " " --key-at-nth 2 "Network boot options for" '\r' \
    "${CHECKS[@]}" --stop-at "nvo test f"
