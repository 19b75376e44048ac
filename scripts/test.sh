#!/usr/bin/env bash
# Set-up on a fresh Debian 12 machine, then every test: the engine and the
# headless runner under ThreadSanitizer, everything (the desktop program too)
# under AddressSanitizer+UBSan, then the whole suite in the normal build. Any
# failure or sanitizer report fails the run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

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

# ThreadSanitizer maps its shadow at fixed addresses; with the kernel's wider
# mmap randomisation it can fail to start ("unexpected memory mapping"), so
# its run has address-space randomisation turned off.
echo "== engine and headless tests under ThreadSanitizer"
velmaro_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARO_SANITIZE=thread -DVELMARO_DESKTOP=OFF
setarch "$(uname -m)" -R bash -c "cd '$VELMARO_ROOT/build-tsan' && ctest --output-on-failure -j$jobs"

echo "== every test under AddressSanitizer+UBSan"
velmaro_build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARO_SANITIZE=address -DVELMARO_DESKTOP=ON
run_ctest build-asan

echo "== every test, normal build"
velmaro_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_ctest build

# Separate from the three builds: the Telnet/RFC 2217 parser under libFuzzer
# (AddressSanitizer+UBSan) for a bounded time, from the corpus in the repo.
echo "== fuzzing the RFC 2217 parser (60 s)"
"$VELMARO_ROOT/scripts/fuzz.sh" 60
