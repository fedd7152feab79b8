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

# CPack gives a package with libraries under /usr/lib maintainer scripts that only run ldconfig; the varnok
# package has no scripts of its own. Its libraries are the programs' private ones in /usr/lib/varnok, loaded by
# path, which ldconfig never looks at: the scripts go.
for deb in dist/varnok_*.deb; do
    unpacked="$(mktemp -d)"
    dpkg-deb -R "$deb" "$unpacked/root"
    rm -f "$unpacked/root/DEBIAN/postinst" "$unpacked/root/DEBIAN/postrm"
    dpkg-deb --root-owner-group --build "$unpacked/root" "$deb" >/dev/null
    rm -rf "$unpacked"
done
ls -1 dist/*.deb
