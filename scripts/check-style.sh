#!/usr/bin/env bash
# check-style.sh format|tidy: every tracked C++ file matches .clang-format
# (format), and .clang-tidy finds nothing in the program's sources (tidy, from
# the normal build's compile commands). Prints what is wrong and fails on it.
# To fix the format in place: git ls-files '*.cpp' '*.h' | xargs clang-format -i
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

case "${1:-}" in
    format)
        mapfile -t files < <(git ls-files '*.cpp' '*.h')
        if ! clang-format --dry-run --Werror "${files[@]}"; then
            echo "check-style.sh: the files above do not match .clang-format;" >&2
            echo "fix them with: git ls-files '*.cpp' '*.h' | xargs clang-format -i" >&2
            exit 1
        fi
        echo "${#files[@]} files match .clang-format"
        ;;
    tidy)
        if [ ! -f build/compile_commands.json ]; then
            echo "check-style.sh: build/compile_commands.json is missing: build the normal tree first" >&2
            exit 1
        fi
        # run-clang-tidy ends with status 0 even when a check fires as an
        # error, so its output is what tells.
        log="$(mktemp)"
        trap 'rm -f "$log"' EXIT
        run-clang-tidy -p build -j "$(nproc)" -quiet "$root/src/" >"$log" 2>&1 || true
        if grep -qE '(warning|error): ' "$log"; then
            grep -E -A3 '(warning|error): ' "$log" >&2
            echo "check-style.sh: clang-tidy found the above" >&2
            exit 1
        fi
        echo "clang-tidy: nothing found in src/"
        ;;
    *)
        echo "usage: check-style.sh format|tidy" >&2
        exit 2
        ;;
esac
