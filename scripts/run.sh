#!/usr/bin/env bash
# Set-up on a fresh Debian 12 machine, build, start Velmaro.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

velmaro_install_packages
velmaro_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [ -x "$VELMARO_ROOT/build/src/app/velmaro" ]; then
    exec "$VELMARO_ROOT/build/src/app/velmaro" "$@"
fi
echo "Built the engine in build/. The desktop program is not part of this tree yet;"
echo "run ./scripts/test.sh to exercise the serial and network sides."
