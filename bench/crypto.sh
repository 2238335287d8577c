#!/bin/bash
# Builds the crypto benchmark and runs it twice: OpenSSL on its generic
# path (OPENSSL_ia32cap=0: no AES-NI, SHA extensions or vector code) and on
# its default path; prints the system's throughput as a ratio of OpenSSL's.
# Usage: bench/crypto.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}

cmake -S "$root" -B "$build" -DNIMB_BUILD=host -DNIMB_BENCH=ON -DBUILD_TESTING=OFF \
	-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build "$build" --target crypto_bench -j8 >/dev/null
bin=$build/bench/crypto/crypto_bench
[ -x "$bin" ] || { echo "crypto_bench was not built (libbenchmark-dev and libssl-dev needed)"; exit 1; }

run() {
	"$bin" --benchmark_format=json --benchmark_min_time=0.3 2>/dev/null
}
generic=$(OPENSSL_ia32cap=0 run)
default=$(env -u OPENSSL_ia32cap "$bin" --benchmark_format=json --benchmark_min_time=0.3 2>/dev/null)

python3 - "$generic" "$default" <<'PY'
import json, sys
def rates(text):
    return {b['name']: b['bytes_per_second'] / 2**20 for b in json.loads(text)['benchmarks']}
generic, default = rates(sys.argv[1]), rates(sys.argv[2])
pairs = [('sha256', 'openssl_digest/sha256'), ('sha1', 'openssl_digest/sha1'), ('md5', 'openssl_digest/md5'),
         ('aes128', 'openssl_aes_block/aes128'), ('aes256', 'openssl_aes_block/aes256')]
print('%-8s %10s | %12s %7s | %12s %7s' % ('', 'nimb MiB/s', 'generic MiB/s', 'ratio', 'default MiB/s', 'ratio'))
for name, other in pairs:
    ours = (generic['nimb_%s/%s' % ('digest' if 'aes' not in name else 'aes', name)] +
            default['nimb_%s/%s' % ('digest' if 'aes' not in name else 'aes', name)]) / 2
    g = generic[other]
    d = default[other]
    if 'aes' in name:
        # By default OpenSSL's best AES is its bulk ECB (AES-NI).
        d = max(d, default['openssl_aes_ecb/' + name])
    print('%-8s %10.0f | %12.0f %7.2f | %12.0f %7.2f' % (name, ours, g, ours / g, d, ours / d))
print('target: ratio against the generic path at least 0.50')
PY
