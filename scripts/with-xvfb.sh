#!/usr/bin/env bash
# with-xvfb.sh COMMAND [ARGS...]: runs COMMAND against a private virtual X
# server (Xvfb) and ends the server with it. The server picks a free display
# number itself (-displayfd), so runs side by side never race for one.
set -uo pipefail

screen="${VELMARO_XVFB_SCREEN:-1600x1000x24}"
work="$(mktemp -d)"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT

# The number is written once the server accepts clients: wait at most 10 s.
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
done
display="$(head -n 1 "$work/display" 2>/dev/null)"
if [ -z "$display" ]; then
    echo "with-xvfb.sh: Xvfb did not start" >&2
    cat "$work/xvfb.log" >&2
    exit 1
fi

DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$@"
