# Sourced by the benchmarks that boot under OVMF (http_efi.sh,
# nic_http.sh), with HERE, HELLO and MIB set: the namespace with its
# bridge, the work folder and removal on exit (../tests/net/lib.sh), and
# nginx serving a MIB-MiB file of the reference image padded out, at $URI.
. "$HERE/../tests/net/lib.sh" ""
. "$HERE/../tests/net_dhcp/dnsmasq.sh"
. "$HERE/../tests/net_http/nginx.sh"
trap 'stop_pid "$NGINX_PID"; stop_servers; cleanup' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

setup_bridge_namespace
mkdir -p "$WORK/www" "$WORK/nginx"
cp "$HELLO" "$WORK/www/big.efi"
truncate -s $((MIB * 1024 * 1024)) "$WORK/www/big.efi"
start_nginx "    access_log $WORK/nginx/access.log;
    types { application/efi efi; }" ""
URI=http://192.0.2.1/big.efi
