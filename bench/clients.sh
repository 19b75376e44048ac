#!/usr/bin/env bash
# Several clients on one relayed serial port: velmaro-headless beside ser2net
# (from Debian, installed when missing), every relay in one invocation.
#
#   bench/clients.sh [clients_bench.py options, e.g. --bytes 20000000 --runs 3]
#
# Builds only velmaro-headless (other work may share the machine's two cores).
# Results: a table on stdout, JSON in build/bench-results/.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if ! command -v ser2net >/dev/null; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing: ser2net"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends ser2net
fi

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target velmaro-headless

exec python3 "$root/bench/clients_bench.py" "$@"
