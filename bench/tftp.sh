#!/bin/bash
# Downloads 64 MiB by TFTP from tftpd-hpa over a namespace's TAP, with
# nimb-host and with curl's TFTP client at the same block size (1432, what
# nimb-host asks for), alternately three times each; prints the medians and
# nimb-host's throughput as a ratio of curl's.  Run as root.
#   bench/tftp.sh [NIMB_HOST]   (default build/bench/nimb-host: cmake --preset bench && cmake --build --preset bench)
cd "$(dirname "$0")/.."
host=$(realpath "${1:-build/bench/nimb-host}")
[ -x "$host" ] || { echo "no $host: build the bench preset first"; exit 1; }
. tests/net/lib.sh "$host"
. tests/net_tftp/tftpd.sh
. bench/lib.sh

setup_namespace
mkdir -p "$WORK/tftp"
head -c $((64 * 1024 * 1024)) /dev/urandom >"$WORK/tftp/file"
chmod -R a+rX "$WORK"
start_tftpd "$WORK/tftp"

curl_fetch() { ip netns exec "$CLIENT_NS" curl -sS --tftp-blksize 1432 -o "$WORK/curl.out" tftp://192.0.2.1/file; }
curl_check() { [ "$(stat -c %s "$WORK/curl.out")" -eq 67108864 ] || fail "curl did not fetch the file"; }
bench_client_namespace stop_tftpds
bench_rounds tftp://192.0.2.1/file 67108864 curl_fetch curl_check
bench_report 64 0.9
