#!/usr/bin/env bash
# Builds the Debian package velmaro_<version>_<arch>.deb in build-package/, a
# tree of its own (optimised, with debug information stripped from the package,
# without tests or benchmarks). Prints the package's path as its last line.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

velmaro_install_packages
# help2man writes this date into the manual pages: the release's, not today's,
# so that the same sources give the same pages.
SOURCE_DATE_EPOCH="$(dpkg-parsechangelog -l "$VELMARO_ROOT/packaging/debian/changelog" -S Timestamp)"
export SOURCE_DATE_EPOCH
# Debian's hardening flags (fortified functions, stack protector, relocations
# read-only and bound at start), as the distribution's own packages have them.
buildflag() { (cd "$VELMARO_ROOT" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"); }
# The packed programs are stripped of debug information (packaging/strip.sh),
# so none is made: -g0 after Debian's -g, and Release adds only -DNDEBUG to
# Debian's -O2. That spares the build a good part of its time.
velmaro_build build-package -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
    -DVELMARO_PACKAGE=ON -DVELMARO_DESKTOP=ON -DVELMARO_TESTS=OFF -DVELMARO_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="$(buildflag CPPFLAGS) $(buildflag CXXFLAGS) -g0" \
    -DCMAKE_EXE_LINKER_FLAGS="$(buildflag LDFLAGS)" \
    -DCMAKE_STRIP="$VELMARO_ROOT/packaging/strip.sh"
rm -f "$VELMARO_ROOT"/build-package/velmaro_*.deb
(cd "$VELMARO_ROOT/build-package" && cpack -G DEB >/dev/null)
package=("$VELMARO_ROOT"/build-package/velmaro_*.deb)
[ -f "${package[0]}" ] || { echo "package.sh: cpack wrote no package" >&2; exit 1; }
echo "${package[0]}"
