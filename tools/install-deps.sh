#!/bin/bash
# Installs the Debian packages the builds and tests need, only those missing.
# Usage: tools/install-deps.sh [PACKAGE...]   (extra packages for a test tier)
set -euo pipefail

# iproute2, tcpdump, iputils-ping, socat and nftables: the network tests (namespaces,
# TAPs, captures, a TCP peer, packet loss); dnsmasq-base: the DHCP and TFTP servers
# of the DHCP and TFTP tests; tftpd-hpa and atftpd: the unicast and multicast TFTP
# servers of the TFTP tests (run in the namespace, never as services); curl: the TFTP
# benchmark's reference client.
packages=(cmake make clang lld libgtest-dev libgmock-dev python3 zlib1g-dev tmux cpio iproute2 tcpdump iputils-ping socat nftables dnsmasq-base tftpd-hpa curl "$@")
missing=()
for p in "${packages[@]}"; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
echo "installing: ${missing[*]}"
if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
	$SUDO apt-get update
	$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
