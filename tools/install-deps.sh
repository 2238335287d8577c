#!/bin/bash
# Installs the Debian packages the builds and tests need, only those missing.
# Usage: tools/install-deps.sh [PACKAGE...]   (extra packages for a test tier)
set -euo pipefail

# iproute2, tcpdump, iputils-ping, socat and nftables: the network tests (namespaces,
# TAPs, captures, a TCP peer, packet loss); dnsmasq-base: the DHCP and TFTP servers
# of the DHCP and TFTP tests; tftpd-hpa and atftpd (below): the unicast and multicast
# TFTP servers of the TFTP tests (run in the namespace, never as services; libpcre2 and
# libwrap0 are atftpd's libraries); curl: the TFTP benchmark's reference client;
# nginx-light: the web server of the HTTP tests; lighttpd: the HTTP tests' second server
# (Digest authentication, CGI; started in the namespace, never as a service); openssl:
# the password files of the HTTP tests; tshark: decodes the DHCP and TFTP captures of
# the wire test (captures are taken with tcpdump, read back with tshark -r).
# libclang-rt-14-dev: the sanitizer and fuzzer runtimes of the host build (clang only
# recommends it); bc and procps: arithmetic and process lookups in the test scripts;
# python3-scapy: the crafted peers of the hostile-peer network tests (raw sockets in
# the namespace).
# radvd and kea-dhcp6-server: the router advertisements and the second DHCPv6
# server of the IPv6 tests (started in the namespace, never as services).
# ethtool: the HTTP benchmark turns the veth pair's offloads off; mtools: the FAT
# disks of the local-file boot tests.
# hostapd: the wired 802.1X authenticator of the EAPOL test (started in the namespace).
# gdisk and xorriso: the GPT disk image and the El Torito ISO of the SAN boot tests.
# grub-common and grub-efi-amd64-bin: the GRUB image the second-stage boot test builds
# with grub-mkimage; busybox-static: the initramfs of the Linux boot test.
# tgt and vblade: the iSCSI and AoE targets of the SAN tests (tgtd in the foreground
# in the namespace, never as a service).
packages=(radvd kea-dhcp6-server cmake make clang lld libclang-rt-14-dev bc procps libgtest-dev libgmock-dev python3 zlib1g-dev tmux cpio iproute2 tcpdump iputils-ping socat nftables dnsmasq-base tftpd-hpa libpcre2-8-0 libwrap0 curl nginx-light lighttpd openssl tshark python3-scapy ethtool mtools hostapd gdisk xorriso grub-common grub-efi-amd64-bin busybox-static tgt vblade "$@")
missing=()
for p in "${packages[@]}"; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# download_deb DIR PACKAGE: the package's .deb into DIR, refreshing the
# package lists once if they do not know it.
download_deb() {
	(cd "$1" && $SUDO apt-get download "$2") || { $SUDO apt-get update && (cd "$1" && $SUDO apt-get download "$2"); }
}

# atftpd (the multicast TFTP server of the TFTP tests) conflicts with
# tftpd-hpa as a package: its files are unpacked under /opt/nimb-tools
# instead, which also leaves no service behind.
install_atftpd() {
	local dir=/opt/nimb-tools/atftpd tmp
	[ -x "$dir/usr/sbin/atftpd" ] && return 0
	tmp=$(mktemp -d)
	download_deb "$tmp" atftpd
	$SUDO mkdir -p "$dir"
	$SUDO dpkg-deb -x "$tmp"/atftpd_*.deb "$dir"
	rm -rf "$tmp"
}

# The Linux boot test starts Debian's cloud kernel (an EFI stub): only its
# vmlinuz and the iBFT driver's two modules (loaded by the guest's init) are
# taken from the package, unpacked under /opt/nimb-tools, never installed.
install_cloud_kernel() {
	local dir=/opt/nimb-tools/linux-cloud tmp pkg
	ls "$dir"/boot/vmlinuz-* "$dir"/modules/iscsi_ibft.ko "$dir"/modules/iscsi_boot_sysfs.ko >/dev/null 2>&1 && return 0
	pkg=$(apt-cache depends linux-image-cloud-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n1)
	if [ -z "$pkg" ]; then
		$SUDO apt-get update
		pkg=$(apt-cache depends linux-image-cloud-amd64 | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n1)
	fi
	tmp=$(mktemp -d)
	download_deb "$tmp" "$pkg"
	dpkg-deb --fsys-tarfile "$tmp"/"$pkg"_*.deb | $SUDO tar -x -C "$tmp" ./boot ./lib/modules
	$SUDO mkdir -p "$dir/boot" "$dir/modules"
	$SUDO cp "$tmp"/boot/vmlinuz-* "$dir/boot/"
	$SUDO cp "$tmp"/lib/modules/*/kernel/drivers/scsi/iscsi_boot_sysfs.ko \
		"$tmp"/lib/modules/*/kernel/drivers/firmware/iscsi_ibft.ko "$dir/modules/"
	rm -rf "$tmp"
}

SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
if [ ${#missing[@]} -eq 0 ]; then
	install_atftpd
	install_cloud_kernel
	exit 0
fi
export DEBIAN_FRONTEND=noninteractive
echo "installing: ${missing[*]}"
# Where no policy forbids it, installing tftpd-hpa starts its service: only
# the server processes the installation started are stopped afterwards.
tftpd_before=$(pgrep -x in.tftpd || true)
lighttpd_before=$(pgrep -x lighttpd || true)
tgtd_before=$(pgrep -x tgtd || true)
if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
	$SUDO apt-get update
	$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
install_atftpd
install_cloud_kernel
# stop_started PROCESS SERVICE BEFORE: every PROCESS not in the list BEFORE
# (started by the installation) is stopped, by its service or by its id.
stop_started() {
	local pid
	for pid in $(pgrep -x "$1" || true); do
		grep -qx "$pid" <<<"$3" || { $SUDO systemctl disable --now "$2" 2>/dev/null || $SUDO kill "$pid" 2>/dev/null || true; }
	done
}
stop_started lighttpd lighttpd "$lighttpd_before"
stop_started tgtd tgt "$tgtd_before"
stop_started in.tftpd tftpd-hpa "$tftpd_before"
