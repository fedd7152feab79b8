#!/usr/bin/env bash
# Installs every Debian 12 package that building Varnok and running its tests need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
    # toolchain
    build-essential cmake ninja-build ccache pkg-config
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    # storage, crypto, network, mail
    libsqlite3-dev libsqlitecpp-dev libsodium-dev libcurl4-openssl-dev libc-ares-dev
    libgmime-3.0-dev libasio-dev libssl-dev libx11-dev
    # the global list service: HTTP on Boost.Beast, PostgreSQL through libpqxx
    libboost1.81-dev libpqxx-dev
    # desktop
    qt6-base-dev qt6-base-dev-tools libgl-dev
    # real peers started by the tests
    dovecot-pop3d dovecot-imapd dnsmasq-base python3 python3-aiosmtpd fetchmail mpop curl bind9-dnsutils openssl postgresql-15
    # the list service's benchmark against nginx
    wrk nginx-light
    # the fuzz targets (scripts/fuzz.sh): clang, libFuzzer and the symbolizer of their reports
    clang-15 libfuzzer-15-dev llvm-15
    # the user guide's HTML page (scripts/guide-to-html.py)
    python3-markdown
    # the Debian packages (scripts/package.sh) and their checks
    dpkg-dev fakeroot lintian appstream
    # screenshots for people
    xvfb xauth
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
# The packaged Dovecot, dnsmasq, PostgreSQL and nginx services are not used; the tests and benchmarks start
# their own copies.
for svc in dovecot dnsmasq postgresql nginx; do
    if command -v systemctl >/dev/null 2>&1; then $sudo systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
done
