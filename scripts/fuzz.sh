#!/usr/bin/env bash
# Builds the fuzzers with clang and runs each for a while on its corpus (tests/data/fuzz/NAME),
# adding the new inputs that reach new code to a scratch corpus in build/fuzz/corpus. Inputs
# that fail are written to build/fuzz/crashes; copy them into tests/data/fuzz/NAME so that
# fuzz_replay_test keeps checking them (an update input goes with the archive corpus).
#   scripts/fuzz.sh [SECONDS per fuzzer, default 300] [NAME...]   (names: inflate legacy archive update unlock)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
shift || true
names=("$@")
((${#names[@]})) || names=(inflate legacy archive update unlock)

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSARY_BUILD_FUZZ=ON -DTESSARY_BUILD_APP=OFF -DTESSARY_BUILD_BENCH=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON >/dev/null
cmake --build build/fuzz --target $(printf 'fuzz_%s ' "${names[@]}")

mkdir -p build/fuzz/crashes
for name in "${names[@]}"; do
    mkdir -p "build/fuzz/corpus/$name"
    # The update fuzzer starts from the archive fuzzer's corpus.
    seeds="tests/data/fuzz/$name"
    [[ $name == update ]] && seeds=tests/data/fuzz/archive
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "build/fuzz/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -max_len=65536 \
        -rss_limit_mb=4096 -timeout=30 -artifact_prefix="build/fuzz/crashes/$name-" \
        "build/fuzz/corpus/$name" "$seeds"
done
