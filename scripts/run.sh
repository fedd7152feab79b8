#!/usr/bin/env bash
# Installs what the build needs, builds Varnok and says what is ready.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DBUILD_TESTING=OFF
cmake --build build
echo
echo "Varnok is built in $(pwd)/build/bin:"
ls build/bin/*.so | grep -v test | sed 's/^/  /'
echo "The filter engine library is ready; the mail proxy and the tray program come with the next releases."
