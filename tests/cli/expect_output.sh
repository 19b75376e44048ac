#!/usr/bin/env bash
# expect_output.sh exact|contains TEXT COMMAND [ARGS...]: runs COMMAND with no
# display at all (DISPLAY and WAYLAND_DISPLAY unset, Qt told to use X11, so a
# program that tried to open a window would fail) and passes when it exits with
# status 0 and its standard output is TEXT (exact) or holds TEXT (contains).
set -uo pipefail
mode="$1" text="$2"
shift 2
output="$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$@")"
status=$?
if [ "$status" -ne 0 ]; then
    echo "FAIL: $* exited with status $status" >&2
    exit 1
fi
case "$mode" in
    exact) [ "$output" = "$text" ] ;;
    contains) [[ "$output" == *"$text"* ]] ;;
    *) echo "usage: $0 exact|contains TEXT COMMAND [ARGS...]" >&2; exit 2 ;;
esac || { printf 'FAIL: %s printed:\n%s\nexpected (%s):\n%s\n' "$*" "$output" "$mode" "$text" >&2; exit 1; }
echo "ok: $*"
