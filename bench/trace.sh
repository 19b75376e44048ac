#!/usr/bin/env bash
# What the trace costs velmaro-headless as a TCP server: no trace, a text and a
# pcapng trace beside socat's TCP-LISTEN (socat from Debian, installed when
# missing), every relay in one invocation.
#
#   bench/trace.sh [trace_bench.py options, e.g. --bytes 20000000 --runs 3]
#
# Builds only velmaro-headless (other work may share the machine's two cores).
# Results: tables on stdout, JSON in build/bench-results/.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

missing=()
command -v socat >/dev/null || missing+=(socat)
command -v openssl >/dev/null || missing+=(openssl)
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target velmaro-headless

exec python3 "$root/bench/trace_bench.py" "$@"
