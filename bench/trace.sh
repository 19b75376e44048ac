#!/usr/bin/env bash
# What the trace costs velmaro-headless as a TCP server: no trace, a text and a
# pcapng trace beside socat's TCP-LISTEN (socat from Debian, installed when
# missing), every relay in one invocation.
#
#   bench/trace.sh [trace_bench.py options, e.g. --bytes 20000000 --runs 3]
#
# Builds only velmaro-headless (bench/prepare-relays.sh).
# Results: tables on stdout, JSON in build/bench-results/.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$root/bench/prepare-relays.sh"
exec python3 "$root/bench/trace_bench.py" "$@"
