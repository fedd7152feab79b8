#!/usr/bin/env bash
# Installs what the build needs, builds Varnok and runs every test. Exits non-zero when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DBUILD_TESTING=ON
cmake --build build
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 600
