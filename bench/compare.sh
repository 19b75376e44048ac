#!/usr/bin/env bash
# Measures velmaro-headless beside socat and ser2net with the comparison
# harness (bench/relay_compare.py, described in bench/README.md), every relay
# of one mode in ONE invocation, so that the ratios compare tools measured at
# the same moment on the same data. Over UDP it measures serial to network
# twice: with the harness's window (s2n) and as a device streams (stream).
#
#   bench/compare.sh [tcp-server|udp]...     (default: both modes)
#
# BENCH_BYTES (default 50000000 per direction) and BENCH_RUNS (default 5)
# change the amount for a quick look. The results (tables, JSON, the relays'
# peak RSS) go to build/bench-results/. Installs socat and ser2net from Debian
# when they are missing. A mode's invocation takes several minutes.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
harness="$root/bench/relay_compare.py"
configs="$root/bench"  # the peers' configuration files
bytes="${BENCH_BYTES:-50000000}"
runs="${BENCH_RUNS:-5}"
modes=("$@")
[ ${#modes[@]} -eq 0 ] && modes=(tcp-server udp)

case "$bytes$runs" in
    *[!0-9]* | "") echo "compare.sh: BENCH_BYTES and BENCH_RUNS must be whole numbers" >&2; exit 2 ;;
esac
for mode in "${modes[@]}"; do
    case "$mode" in
        tcp-server | udp) ;;
        *) echo "compare.sh: unknown mode '$mode' (tcp-server or udp)" >&2; exit 2 ;;
    esac
done

# The reference relays, from Debian.
missing=()
for tool in socat ser2net; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The normal (optimised, uninstrumented) tree: only what is measured.
source "$root/scripts/setup.sh"
velmaro_install_packages
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" --target velmaro-headless
headless="$root/build/src/app/velmaro-headless"

out="$root/build/bench-results"
mkdir -p "$out"
stamp="$(date -u +%Y%m%dT%H%M%SZ)"
wrap="python3 $root/bench/peak_rss.py"

for mode in "${modes[@]}"; do
    rss="$out/$stamp-$mode-rss.txt"
    : >"$rss"
    # Each relay runs under the RSS wrapper, which uses no CPU while it waits.
    relay() { printf '%s\0%s\0' "$1" "$wrap $rss $1 -- $2"; }
    common=(--mode "$mode" --port 3000 --bytes "$bytes" --runs "$runs")
    velmaro_udp="--protocol udp --local-ip 127.0.0.1 --local-port {port} --remote-ip 127.0.0.1 --remote-port {peer}"
    velmaro_tcp="--protocol tcp-server --local-ip 127.0.0.1 --local-port {port}"
    args=()
    if [ "$mode" = tcp-server ]; then
        mapfile -d '' -t relays < <(
            relay socat "socat -d {pty},rawer,b115200 TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr"
            relay ser2net "ser2net -n -d -u -c {config:$configs/ser2net-tcp.yaml}"
            relay ser2net-tuned "ser2net -n -d -u -c {config:$configs/ser2net-tcp-tuned.yaml}"
            relay velmaro "$headless --port {pty} $velmaro_tcp"
            relay velmaro-tick200 "$headless --port {pty} $velmaro_tcp --pack period:200"
            relay velmaro-flush1 "$headless --port {pty} $velmaro_tcp --flush-ms 1")
        args+=(--raw-pty)
    else
        # The windowed tests keep at most 32 KiB in flight over UDP, and a
        # fixed tick sends what it collected once per period: at 200 ms that
        # is 160 kB/s and 50 MB would outlast the harness's timeout, so the
        # tick is measured at 1 ms beside the default (idle gap). ser2net with
        # its defaults keeps only 64 bytes of each datagram and cannot pass
        # 1024-byte datagrams. The stream test has no window: it measures
        # what arrives, and what is lost, when the serial side never waits.
        mapfile -d '' -t relays < <(
            relay socat "socat -d {pty},rawer,b115200 UDP:127.0.0.1:{peer},bind=127.0.0.1:{port}"
            relay ser2net-tuned "ser2net -n -d -u -c {config:$configs/ser2net-udp-tuned.yaml}"
            relay velmaro "$headless --port {pty} $velmaro_udp"
            relay velmaro-flush1 "$headless --port {pty} $velmaro_udp --flush-ms 1")
        args+=(--udp-hello --tests s2n,n2s,both,lat,stream)
    fi
    for ((i = 0; i < ${#relays[@]}; i += 2)); do
        args+=(--relay "${relays[i]}" "${relays[i + 1]}")
    done

    echo "== $mode: $bytes bytes per direction, $runs runs, $(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC')"
    status=0
    python3 "$harness" "${args[@]}" "${common[@]}" --json "$out/$stamp-$mode.json" |
        tee "$out/$stamp-$mode.txt" || status=$?
    echo
    echo "peak RSS per relay over every test of this invocation (MiB):"
    awk '{ if ($2 > peak[$1]) peak[$1] = $2 } END { for (r in peak) printf "  %-16s %6.1f\n", r, peak[r] / 1024 }' \
        "$rss" | sort | tee -a "$out/$stamp-$mode.txt"
    [ "$status" -eq 0 ] || { echo "compare.sh: the harness reported failures ($mode)" >&2; exit "$status"; }
done
echo "results: $out/$stamp-*"
