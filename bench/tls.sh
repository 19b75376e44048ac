#!/usr/bin/env bash
# What TLS costs velmaro-headless as a TCP server: plain and mutual TLS beside
# socat's TCP-LISTEN and OPENSSL-LISTEN (socat from Debian, installed when
# missing), every relay in one invocation, with throwaway P-256 certificates.
#
#   bench/tls.sh [tls_bench.py options, e.g. --bytes 20000000 --runs 3]
#
# Builds only velmaro-headless (bench/prepare-relays.sh).
# Results: tables on stdout, JSON in build/bench-results/.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$root/bench/prepare-relays.sh"
exec python3 "$root/bench/tls_bench.py" "$@"
