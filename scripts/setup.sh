#!/usr/bin/env bash
# Installs what building and testing Velmaro needs on Debian 12, then configures
# and builds one tree. Sourced by run.sh and test.sh; safe to run again.
set -euo pipefail

VELMARO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VELMARO_PACKAGES=(
    build-essential cmake ninja-build pkg-config
    googletest libbenchmark-dev
    qt6-base-dev libcli11-dev fonts-noto-cjk
    libsystemd-dev   # sd_notify: the headless runner as a Type=notify service
    libssl-dev openssl   # TLS for the links; openssl makes the tests' certificates
    xvfb xauth trayer
    openbox xdotool libxcb1-dev   # the tray tests under a window manager
    iproute2   # network namespaces and veth pairs for the dead-peer tests
    python3-serial               # pyserial's RFC 2217 client drives the rfc2217-server test
    libmosquitto-dev mosquitto mosquitto-clients   # the MQTT link; a broker and its clients for its tests
    tshark     # reads the pcapng traces back in the trace tests (and dissects Modbus RTU)
    clang libclang-rt-14-dev     # libFuzzer for scripts/fuzz.sh
    clang-format clang-tidy      # scripts/check-style.sh
    ccache     # three build trees share one compiler cache
    # The Debian package (scripts/package.sh) and its checks in the test run:
    dpkg-dev file help2man lintian desktop-file-utils appstream systemd
)

velmaro_install_packages() {
    local missing=()
    for package in "${VELMARO_PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    # wireshark-common asks whether non-root users may capture; the answer
    # given ahead keeps the install from waiting on a question.
    echo "wireshark-common wireshark-common/install-setuid boolean false" |
        $sudo debconf-set-selections
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# velmaro_build DIR [cmake options...]
velmaro_build() {
    local dir="$1"
    shift
    # With the base folder set, ccache hashes paths relative to the build tree,
    # and without the working folder in the hash (which it adds for -g), so
    # another checkout of the same sources hits the same cache entries; their
    # debug information then names the folder of the build that filled them.
    export CCACHE_BASEDIR="$VELMARO_ROOT"
    export CCACHE_NOHASHDIR=true
    local launcher=()
    if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
    cmake -S "$VELMARO_ROOT" -B "$VELMARO_ROOT/$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
    cmake --build "$VELMARO_ROOT/$dir" -- -j"$(nproc)"
}
