#!/usr/bin/env bash
# Takes the README's pictures, docs/screenshot.png and docs/send-panel.png:
# the real main window and its send panel on a
# virtual X server, drawn with the installed fonts (Noto Sans CJK for the
# captions), with data in all four panes. The scene (a pseudo-terminal as the
# serial device, a loopback UDP peer as the network) is a test-only program;
# the picture itself is taken from the X server, of that window alone.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

VELMARO_PACKAGES+=(imagemagick)
velmaro_install_packages
velmaro_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo

scene="$VELMARO_ROOT/build/tests/ui/velmaro_screenshot_scene"
picture="$VELMARO_ROOT/docs/screenshot.png"
panel_picture="$VELMARO_ROOT/docs/send-panel.png"
mkdir -p "$(dirname "$picture")"

# On the virtual server: start the scene, wait (at most 30 s) for its window
# id among the lines it prints, take the window, then close the scene's
# input, which ends it.
"$VELMARO_ROOT/scripts/with-xvfb.sh" bash -c '
    set -euo pipefail
    coproc SCENE { "$1"; }
    word=""
    while [ "$word" != ready ] && [ "$SECONDS" -lt 30 ]; do
        read -r -t 30 word window panel <&"${SCENE[0]}" || break
    done
    [ "$word" = ready ] || { echo "the scene did not get ready" >&2; exit 1; }
    # A palette of 256 colours keeps the picture small; the text stays sharp.
    import -window "$window" png:- | convert - -strip -colors 256 PNG8:"$2"
    import -window "$panel" png:- | convert - -strip -colors 256 PNG8:"$3"
    exec {SCENE[1]}>&-
    wait "$SCENE_PID"
' screenshot "$scene" "$picture" "$panel_picture"
echo "Wrote $picture ($(stat -c %s "$picture") bytes) and $panel_picture ($(stat -c %s "$panel_picture") bytes)"
