#!/bin/bash
# Installs what is missing, builds both targets and runs every test tier:
# the host build's unit and process tests, then the boot tests under OVMF.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
tools/setup-emulator.sh build/emu

cmake --preset host >/dev/null
cmake --build --preset host
cmake --preset efi >/dev/null
cmake --build --preset efi

status=0
echo "=== host tests"
# Network tests talk to real peers in namespaces; a test that fails once is
# run a second time before it counts as failed.
ctest --preset host --repeat until-pass:2 || status=1
echo "=== efi tests (OVMF under QEMU)"
ctest --preset efi || status=1
exit $status
