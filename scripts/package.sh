#!/usr/bin/env bash
# Builds Varnok's Debian packages into dist/: varnok (the programs, the user service of varnokd, the menu and
# autostart entries) and varnok-listd (the global list service). Installs what the build needs first.
#
#   bash scripts/package.sh          build in build-package/ (kept, so that a second run builds only what
#                                    changed), with the hardening flags of Debian's own packages
#   bash scripts/package.sh FOLDER   package the build in FOLDER (scripts/test.sh: build/), with its flags
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=build-package
options=(-DBUILD_TESTING=OFF)
if [ $# -gt 0 ]; then
    build="$1"
    options=()
else
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    ldflags="$(dpkg-buildflags --get LDFLAGS)"
    options+=(-DCMAKE_C_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)"
              -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
              -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags"
              -DCMAKE_MODULE_LINKER_FLAGS="$ldflags")
fi
# The programs go to /usr/lib/varnok, not to the multiarch library folder that /usr would give.
cmake -S . -B "$build" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DVARNOK_INSTALL_PROGRAM_DIR=lib/varnok "${options[@]}"
cmake --build "$build"
rm -f dist/varnok_*.deb dist/varnok-listd_*.deb
(cd "$build" && cpack -G DEB)
ls -1 dist/*.deb
