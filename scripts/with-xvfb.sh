#!/usr/bin/env bash
# with-xvfb.sh [--window-manager] COMMAND [ARGS...]: runs COMMAND against a
# private virtual X server (Xvfb) and ends the server with it. The server picks
# a free display number itself (-displayfd), so runs side by side never race
# for one. With --window-manager, openbox manages the server's windows, as on
# a desktop: minimizing, stacking and focus are then the window manager's.
set -uo pipefail

manager=""
if [ "${1:-}" = "--window-manager" ]; then
    manager=openbox
    shift
fi
screen="${VELMARO_XVFB_SCREEN:-1600x1000x24}"
work="$(mktemp -d)"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
wm=""
cleanup() {
    [ -n "$wm" ] && kill "$wm" 2>/dev/null && wait "$wm" 2>/dev/null
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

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

if [ -n "$manager" ]; then
    # openbox runs its start-up command once it manages the screen: wait for
    # that (at most 10 s), so the command never meets an unmanaged desktop.
    DISPLAY=":$display" openbox --sm-disable --startup "touch $work/wm-ready" \
        >"$work/wm.log" 2>&1 &
    wm=$!
    for _ in $(seq 100); do
        [ -e "$work/wm-ready" ] && break
        kill -0 "$wm" 2>/dev/null || break
        sleep 0.1
    done
    if [ ! -e "$work/wm-ready" ]; then
        echo "with-xvfb.sh: $manager did not start" >&2
        cat "$work/wm.log" >&2
        exit 1
    fi
fi

VELMARO_WINDOW_MANAGER="$manager" DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$@"
