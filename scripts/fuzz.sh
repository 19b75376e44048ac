#!/usr/bin/env bash
# Fuzzes what an RFC 2217 client can send (the Telnet decoder and the
# COM-PORT session) with libFuzzer under AddressSanitizer+UBSan, for a bounded
# time, starting from the corpus kept in fuzz/corpus/telnet. New inputs go to a
# scratch folder, never into the repository. Any crash, hang (5 s per input),
# leak or sanitizer report fails the run and leaves the input in build-fuzz/.
#   scripts/fuzz.sh [SECONDS]     (default 60)
#   scripts/fuzz.sh --build-only  (the fuzzer built, not run: the test run
#                                  builds it beside its tests)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
out="$root/build-fuzz"
mkdir -p "$out/corpus"

# Pure engine files only: the parser has no I/O and needs nothing else.
# Built again only when a source is newer than the fuzzer.
fuzzer="$out/telnet_fuzz"
stale=1
if [ -x "$fuzzer" ]; then
    stale=0
    for file in "$root/fuzz/TelnetComPortFuzz.cpp" "$root"/src/telnet/* "$root"/src/support/*.h; do
        if [ "$file" -nt "$fuzzer" ]; then stale=1; fi
    done
fi
if [ "$stale" -eq 1 ]; then
    # The session's signature names the version: its header, as CMake writes
    # it from the one version in project().
    version="$(sed -n 's/^project(Velmaro VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
    mkdir -p "$out/generated/support"
    sed "s/@PROJECT_VERSION@/$version/" "$root/src/support/Version.h.in" \
        >"$out/generated/support/Version.h"
    clang++ -std=c++20 -g -O1 -fno-omit-frame-pointer \
        -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
        -I"$root/src" -I"$out/generated" "$root/fuzz/TelnetComPortFuzz.cpp" \
        "$root"/src/telnet/*.cpp -o "$fuzzer"
fi
[ "$seconds" = "--build-only" ] && exit 0

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
cd "$out"
./telnet_fuzz -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 "$out/corpus" "$root/fuzz/corpus/telnet"
