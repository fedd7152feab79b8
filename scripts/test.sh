#!/usr/bin/env bash
# Installs what the build needs, builds Varnok and runs every test, then every fuzz target for a few seconds
# over its checked-in corpus. Exits non-zero when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DBUILD_TESTING=ON
cmake --build build
# The Debian packages of this build, made once here for the package test (tests/package).
bash scripts/package.sh build
(cd build && VARNOK_PACKAGE_DIR="$PWD/../dist" ctest --output-on-failure -j "$(nproc)" --timeout 600)
# A fixed seed: the smoke replays the checked-in corpus and explores the same inputs every time.
FUZZ_SEED=1 bash scripts/fuzz.sh 5
