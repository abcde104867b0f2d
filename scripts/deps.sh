#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need, when missing.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config clang-format
    libgtest-dev libgmock-dev libbenchmark-dev
    zlib1g-dev libdeflate-dev libsodium-dev libssl-dev
    zip unzip 7zip libarchive-tools python3
    qt6-base-dev libcli11-dev fonts-dejavu-core
    xvfb xauth x11-apps imagemagick openbox desktop-file-utils
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    SUDO=""
    [[ $(id -u) -eq 0 ]] || SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi

# For tests that skip themselves without it: a FUSE file system to lock and unlock on. A failed
# installation is no reason to stop.
if ! command -v bindfs >/dev/null 2>&1; then
    SUDO=""
    [[ $(id -u) -eq 0 ]] || SUDO="sudo"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends bindfs \
        >/dev/null 2>&1 || echo "bindfs could not be installed: the FUSE test is skipped"
fi
