#!/bin/bash
# setup-emulator.sh DEST
#
# Puts QEMU (x86_64) and OVMF under DEST/root, unpacked from their Debian
# packages rather than installed: installing qemu-system-x86 would also pull in
# prebuilt NIC option ROMs, and our tests must only ever see our own drivers.
# Only the emulator's shared libraries are installed on the host.
#
# Result:
#   DEST/root/usr/bin/qemu-system-x86_64
#   DEST/root/usr/share/qemu                     (pass with -L)
#   DEST/root/usr/share/OVMF/OVMF_CODE_4M.fd, OVMF_VARS_4M.fd
#
# Idempotent: returns at once when DEST already holds a working emulator.
# Needs root (apt-get) on Debian 12 only to install the emulator's missing
# libraries.
set -euo pipefail

die() { echo "setup-emulator: $*" >&2; exit 1; }

[ $# -eq 1 ] || die "usage: $0 DEST"
DEST=$(realpath -m -- "$1")
ROOT=$DEST/root
QEMU=$ROOT/usr/bin/qemu-system-x86_64
STAMP=$DEST/.stamp

PACKAGES=(qemu-system-x86 qemu-system-common qemu-system-data ovmf)

# The libraries qemu-system-x86_64 links against, as the Debian 12 package
# declares them (mapped from its sonames; checked with ldd below).
RUNTIME_LIBS=(
    libaio1 libbpf1 libc6 libcapstone4 libfdt1 libfuse3-3 libgcc-s1
    libglib2.0-0 libgmp10 libgnutls30 libhogweed6 libibverbs1
    libjpeg62-turbo libnettle8 libnuma1 libpixman-1-0 libpmem1 libpng16-16
    librdmacm1 libsasl2-2 libseccomp2 libslirp0 libudev1 liburing2
    libvdeplug2 libzstd1 zlib1g
)

# Host commands the QEMU test drivers use, with the package that has each.
HOST_TOOLS=(timeout:coreutils mktemp:coreutils tr:coreutils sed:sed grep:grep flock:util-linux)

export DEBIAN_FRONTEND=noninteractive

# summary [NOTE]: the one line this script prints on success.
summary() {
    echo "emulator: $("$QEMU" --version | head -n1), OVMF $(cat "$DEST/.ovmf-version"), in $ROOT${1:+; $1}"
}

working() {
    [ -f "$STAMP" ] && [ -x "$QEMU" ] && [ -f "$ROOT/usr/share/OVMF/OVMF_VARS_4M.fd" ] &&
        "$QEMU" --version >/dev/null 2>&1
}

if working; then summary; exit 0; fi

mkdir -p "$DEST"
# Several test runs may set up the same DEST at once; let one do it.
exec 9>"$DEST/.lock"
flock 9
if working; then summary; exit 0; fi

# Downloading and unpacking need no root; installing missing libraries and
# refreshing the package lists do.
ROOT_USER=0
[ "$(id -u)" -ne 0 ] || ROOT_USER=1

APT_UPDATED=0
# apt_retry CMD...: run an apt-get command; on failure refresh the package
# lists once (a fresh machine may have none) and try again.
apt_retry() {
    local log
    log=$(mktemp)
    if "$@" >"$log" 2>&1; then rm -f "$log"; return 0; fi
    if [ "$APT_UPDATED" -eq 0 ] && [ "$ROOT_USER" -eq 1 ]; then
        APT_UPDATED=1
        apt-get -q update >"$log" 2>&1 || { cat "$log" >&2; rm -f "$log"; die "apt-get update failed"; }
        if "$@" >"$log" 2>&1; then rm -f "$log"; return 0; fi
    fi
    cat "$log" >&2
    rm -f "$log"
    die "failed: $*"
}

# install_missing PKG...: install only what is absent, so that packages the
# host already has are never upgraded as a side effect.
install_missing() {
    local p missing=()
    for p in "$@"; do
        dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^ii' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    [ "$ROOT_USER" -eq 1 ] || die "must run as root to install ${missing[*]}"
    apt_retry apt-get -q install -y --no-install-recommends "${missing[@]}"
    echo "${missing[*]}"
}

# Unpack into a scratch tree and move it into place only when complete.
WORK=$(mktemp -d "$DEST/.work.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/debs" "$WORK/root"
chmod 755 "$WORK" "$WORK/debs"
download_debs() { (cd "$WORK/debs" && apt-get -q download "${PACKAGES[@]}"); }
apt_retry download_debs
for p in "${PACKAGES[@]}"; do
    deb=$(find "$WORK/debs" -maxdepth 1 -name "${p}_*.deb" | head -n1)
    [ -n "$deb" ] || die "apt-get download gave no package for $p"
    dpkg-deb -x "$deb" "$WORK/root"
    if [ "$p" = ovmf ]; then dpkg-deb -f "$deb" Version >"$WORK/ovmf-version"; fi
done

# No NIC option ROM may come with the tree (every NIC also gets romfile=).
roms=$(find "$WORK/root/usr/share/qemu" \( -name 'efi-*.rom' -o -name 'pxe-*.rom' \) -print)
[ -z "$roms" ] || die "unpacked tree holds NIC option ROMs: $roms"

rm -rf "$ROOT"
mv "$WORK/root" "$ROOT"
mv "$WORK/ovmf-version" "$DEST/.ovmf-version"

installed=$(install_missing "${RUNTIME_LIBS[@]}")

tools=()
for t in "${HOST_TOOLS[@]}"; do
    command -v "${t%%:*}" >/dev/null 2>&1 || tools+=("${t#*:}")
done
[ ${#tools[@]} -eq 0 ] || installed="$installed $(install_missing "${tools[@]}")"

# The list above is hardcoded; a newer package may link against more.
unresolved=$(ldd "$QEMU" | awk '/not found/ { print $1 }' | xargs)
[ -z "$unresolved" ] || die "qemu-system-x86_64 still lacks shared libraries: $unresolved (add their packages to RUNTIME_LIBS)"

for f in OVMF_CODE_4M.fd OVMF_VARS_4M.fd; do
    [ -f "$ROOT/usr/share/OVMF/$f" ] || die "OVMF package has no $f"
done
"$QEMU" --version >/dev/null || die "qemu-system-x86_64 --version failed"

echo "${PACKAGES[*]}" >"$STAMP"
installed=$(echo "$installed" | xargs)
summary "installed: ${installed:-nothing new}"
