#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: first an optimised build, then a build
# with AddressSanitizer and UndefinedBehaviorSanitizer, then the threaded tests under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 900

# The Debian package: built, installed as a user would install it, tried, and removed again.
SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
rm -f build/release/tessary-folder-locker_*.deb
(cd build/release && cpack -G DEB >/dev/null)
package=$(ls build/release/tessary-folder-locker_*.deb)
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "./$package" >/dev/null
status=0
/usr/bin/tessary --help >/dev/null || status=$?
desktop-file-validate /usr/share/applications/tessary-folder-locker.desktop || status=$?
DEBIAN_FRONTEND=noninteractive $SUDO apt-get remove -y -qq tessary-folder-locker >/dev/null
if ((status != 0)); then
    echo "The installed package failed its checks" >&2
    exit "$status"
fi

# Without the application: the libraries and the command-line program build where Qt can not be
# found, and the program links no Qt library. Only the program is built (unoptimised, for
# speed); its tests are those run above.
cmake -S . -B build/noapp -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
    -DTESSARY_BUILD_APP=OFF -DTESSARY_BUILD_BENCH=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON >/dev/null
cmake --build build/noapp -j "$jobs" --target tessary
libraries=$(ldd build/noapp/cli/tessary)
if grep -qiE 'qt6|libqt' build/noapp/build.ninja || grep -qi 'libqt' <<<"$libraries"; then
    echo "The build without the application uses Qt" >&2
    exit 1
fi

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSARY_SANITIZE=ON \
    -DTESSARY_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
TESSARY_SANITIZED=1 \
    ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 1800

# The engine's threads under ThreadSanitizer: the tests that extract, pack, prove, lock and
# unlock on several threads at once, and the fuzz corpus read on two threads.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1 -g" \
    -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
    -DTESSARY_BUILD_APP=OFF -DTESSARY_BUILD_BENCH=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON >/dev/null
threaded=(archive_unzip_threads_test archive_zip_threads_test fuzz_replay_test
          locker/locker_locker_test locker/locker_transaction_test)
cmake --build build/tsan -j "$jobs" --target "${threaded[@]##*/}"
for test in "${threaded[@]}"; do
    (cd "build/tsan/tests/$(dirname "$test")" &&
        TSAN_OPTIONS=halt_on_error=1:abort_on_error=1 TESSARY_SANITIZED=1 \
            "./$(basename "$test")" --gtest_brief=1)
done
