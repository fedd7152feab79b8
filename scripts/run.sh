#!/usr/bin/env bash
# Installs what the build needs, builds Varnok and starts it: the tray program on a desktop, the headless
# host varnokd elsewhere. Both run in the foreground; stop them from their menu or with Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DBUILD_TESTING=OFF
cmake --build build
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    exec build/bin/TessaryTray "$@"
fi
exec build/bin/varnokd
