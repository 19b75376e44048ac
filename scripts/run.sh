#!/usr/bin/env bash
# Set-up on a fresh Debian 12 machine, build, start Velmaro.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

velmaro_install_packages
velmaro_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [ -x "$VELMARO_ROOT/build/src/app/velmaro" ]; then
    exec "$VELMARO_ROOT/build/src/app/velmaro" "$@"
fi
echo "build/src/app/velmaro was not built: the desktop program needs Qt 6 (qt6-base-dev)" >&2
echo "and a build with -DVELMARO_DESKTOP=ON." >&2
exit 1
