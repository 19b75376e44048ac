#!/usr/bin/env bash
# The long soak, on demand: velmaro-headless relays random data both ways at
# full speed through a pseudo-terminal and loopback, a third of the time in
# each protocol, while faults are injected; prints the figures of each run.
#   scripts/soak.sh [MINUTES] [plain|address|thread]     (default: 30 plain)
# The test suite runs the same harness for two minutes (ctest label "soak").
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

minutes="${1:-30}"
flavour="${2:-plain}"
# The same build folders and options as test.sh, so neither undoes the other's.
case "$flavour" in
    plain) dir=build; options=() ;;
    address) dir=build-asan; options=(-DVELMARO_SANITIZE=address -DVELMARO_DESKTOP=ON) ;;
    thread) dir=build-tsan; options=(-DVELMARO_SANITIZE=thread -DVELMARO_DESKTOP=OFF) ;;
    *) echo "usage: $0 [MINUTES] [plain|address|thread]" >&2; exit 2 ;;
esac

velmaro_install_packages
cmake -S "$VELMARO_ROOT" -B "$VELMARO_ROOT/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "${options[@]}" >/dev/null
cmake --build "$VELMARO_ROOT/$dir" --target soak_tests -- -j"$(nproc)"

export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
export ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"
export VELMARO_SOAK_SECONDS=$((minutes * 60))
soak="$VELMARO_ROOT/$dir/tests/soak/soak_tests"
if [ "$flavour" = thread ]; then
    # See test.sh: ThreadSanitizer needs address-space randomisation off.
    exec setarch "$(uname -m)" -R "$soak"
fi
exec "$soak"
