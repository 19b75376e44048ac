#!/usr/bin/env bash
# Set-up on a fresh Debian 12 machine, then every test: the format check, the
# engine and the headless runner under ThreadSanitizer, everything (the desktop
# program too) under AddressSanitizer+UBSan, then the whole suite in the normal
# build and clang-tidy, then the Debian package (built, checked, installed, run
# and purged) and a bounded fuzzing run. Any failure or sanitizer report fails
# the run. This is what CI runs. Each build after the first is made at the
# lowest priority beside the tests of the build before it (logs in
# build-logs/), which keeps the run within 40 minutes on two cores.
#
# ./scripts/test.sh --quick: the format check and the normal build's tests
# without the soak and the rows labelled "slow" (those that wait out real
# bounds), for working between full runs.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

quick=0
case "${1:-}" in
    "") ;;
    --quick) quick=1 ;;
    *) echo "usage: test.sh [--quick]" >&2; exit 2 ;;
esac

velmaro_install_packages

# A report ends the process with a failure; ctest then marks the test failed.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
export ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"
export QT_QPA_PLATFORM=offscreen

jobs=$(nproc)
run_ctest() {
    local dir="$1"
    shift
    (cd "$VELMARO_ROOT/$dir" && ctest --output-on-failure -j"$jobs" "$@")
}

# Each stage's heading says how long the run has taken so far, so that a
# slow stage shows in CI's log.
stage() { echo "== $* (at $((SECONDS / 60)) min $((SECONDS % 60)) s)"; }

stage "format"
"$VELMARO_ROOT/scripts/check-style.sh" format

if [ "$quick" -eq 1 ]; then
    echo "== quick: normal build, without the soak and the slow rows"
    velmaro_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    run_ctest build -LE '^(soak|slow)$'
    exit 0
fi

# The builds after the first run beside the tests before them, at the lowest
# priority: most tests wait on real time (timeouts, pacing, a peer's answer)
# and leave the cores idle, and a build at nice 19 takes only what the tests
# leave. Each background step writes a log of its own, shown when it fails.
logs="$VELMARO_ROOT/build-logs"
mkdir -p "$logs"
# A failing stage ends the run: what still runs beside it ends with it.
stop_background() {
    local pid
    for pid in $(jobs -p); do
        pkill -TERM -P "$pid" 2>/dev/null || true
        kill -TERM "$pid" 2>/dev/null || true
    done
}
trap stop_background EXIT
in_background() {
    local log="$1"
    shift
    (renice -n 19 -p "$BASHPID" >/dev/null; "$@") >"$log" 2>&1 &
    background_pid=$!
}
finish_background() {
    local pid="$1" log="$2" what="$3"
    if ! wait "$pid"; then
        tail -n 80 "$log" >&2
        echo "test.sh: $what failed (its log: $log)" >&2
        exit 1
    fi
    echo "$what: done beside the tests (log: $log)"
}

# ThreadSanitizer maps its shadow at fixed addresses; with the kernel's wider
# mmap randomisation it can fail to start ("unexpected memory mapping"), so
# its run has address-space randomisation turned off.
stage "engine and headless tests under ThreadSanitizer (the AddressSanitizer build beside them)"
velmaro_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARO_SANITIZE=thread -DVELMARO_DESKTOP=OFF
in_background "$logs/build-asan.log" velmaro_build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMARO_SANITIZE=address -DVELMARO_DESKTOP=ON
asan_build=$background_pid
# The soak's short run is shorter under the sanitizers: the plain build runs
# it whole and is the one that checks the resident size.
VELMARO_SOAK_SECONDS=60 setarch "$(uname -m)" -R \
    bash -c "cd '$VELMARO_ROOT/build-tsan' && ctest --output-on-failure -j$jobs"

stage "every test under AddressSanitizer+UBSan (the normal build beside them)"
finish_background "$asan_build" "$logs/build-asan.log" "the AddressSanitizer build"
in_background "$logs/build.log" velmaro_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
normal_build=$background_pid
VELMARO_SOAK_SECONDS=60 run_ctest build-asan

stage "every test, normal build (clang-tidy, the package and the fuzzer's build beside them)"
finish_background "$normal_build" "$logs/build.log" "the normal build"
beside_normal_tests() {
    "$VELMARO_ROOT/scripts/check-style.sh" tidy
    "$VELMARO_ROOT/scripts/package.sh"
    "$VELMARO_ROOT/scripts/fuzz.sh" --build-only
}
in_background "$logs/tidy-package-fuzz.log" beside_normal_tests
beside=$background_pid
run_ctest build

stage "clang-tidy and the package, from beside the tests"
finish_background "$beside" "$logs/tidy-package-fuzz.log" "clang-tidy, the package build and the fuzzer's build"
grep -E '^clang-tidy: ' "$logs/tidy-package-fuzz.log"

stage "the Debian package: lintian and the validators, install, run, verify the unit, purge"
debs=("$VELMARO_ROOT"/build-package/velmaro_*.deb)
deb="${debs[0]}"
version="$(dpkg-deb -f "$deb" Version)"
echo "$deb: $(stat -c %s "$deb") bytes, version $version"
# Warnings and notes are printed for the reader; an error fails the run.
lintian --fail-on error --display-info "$deb"
contents="$(mktemp -d)"
trap 'rm -rf "$contents"' EXIT
dpkg-deb -x "$deb" "$contents"
desktop-file-validate "$contents"/usr/share/applications/velmaro.desktop
appstreamcli validate --no-net "$contents"/usr/share/metainfo/*.metainfo.xml

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
if dpkg-query -W -f='${Status}' velmaro 2>/dev/null | grep -q 'install ok installed'; then
    # Installing and purging here would replace it and drop its edited configuration.
    echo "velmaro is installed on this machine already: the install and purge checks are left out"
else
    # Purged again whatever happens below, so a failed run leaves nothing behind.
    trap 'rm -rf "$contents"; DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -qq velmaro >/dev/null 2>&1 || true' EXIT
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$deb"
    expect() { "$@" || { echo "package check failed: $*" >&2; exit 1; }; }
    expect test "$(/usr/bin/velmaro-headless --version)" = "velmaro-headless $version"
    help="$(/usr/bin/velmaro-headless --help)"
    expect grep -q -- '--remote-port' <<<"$help"
    expect test "$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb /usr/bin/velmaro --version)" = "velmaro $version"
    expect grep -q '/etc/velmaro/example.conf' <<<"$(dpkg-query -W -f='${Conffiles}' velmaro)"
    # systemd-analyze verify needs no running systemd, but a container can lack
    # what it loads units with: a unit known to be good tells such a machine
    # apart from a fault in ours. Manual pages are checked by lintian; minimal
    # images leave them out of /usr/share/man, so verify does not look them up.
    unit=/lib/systemd/system/velmaro-headless@.service
    good="$contents/velmaro-check-good.service"
    printf '[Service]\nExecStart=/bin/true\n' >"$good"
    if verdict="$(systemd-analyze verify --man=no "$good" 2>&1)"; then
        # verify ends with status 0 after a line it could not parse ("ignoring"):
        # any word from it about our unit fails the check too.
        verdict="$(systemd-analyze verify --man=no "$unit" 2>&1)" ||
            { echo "$verdict" >&2; echo "systemd-analyze verify refuses $unit" >&2; exit 1; }
        if grep -q velmaro <<<"$verdict"; then
            echo "$verdict" >&2
            echo "systemd-analyze verify complains about $unit" >&2
            exit 1
        fi
        echo "systemd-analyze verify accepts $unit"
    else
        echo "systemd-analyze verify does not work on this machine, even for a plain unit;"
        echo "the check of $unit is left out. It said: $verdict"
    fi

    DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -qq velmaro
    for path in /usr/bin/velmaro-headless /usr/bin/velmaro "$unit" /etc/velmaro/example.conf; do
        expect test ! -e "$path"
    done
    echo "the package installed, ran and purged cleanly"
fi

# Separate from the three builds: the Telnet/RFC 2217 parser under libFuzzer
# (AddressSanitizer+UBSan) for a bounded time, from the corpus in the repo.
stage "fuzzing the RFC 2217 parser (60 s)"
"$VELMARO_ROOT/scripts/fuzz.sh" 60
stage "done"
