#!/usr/bin/env bash
# Installs what is missing, builds the program (optimised) and starts it. Arguments are passed
# to the program (a locked archive's path unlocks it).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target tessary-folder-locker
exec build/release/app/tessary-folder-locker "$@"
