#!/usr/bin/env bash
# Builds usb_cam and runs the whole test suite against virtual cameras (real libusb, umockdev).
#   scripts/test.sh              plain build in build/
#   scripts/test.sh --sanitize   the same suite built with AddressSanitizer and UBSan in build-asan/
# The plain build ends with the Python package's tests (pytest) against the library just built.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${USB_CAM_SKIP_DEPS:-0}" = 1 ] || scripts/deps.sh

export TMPDIR=/tmp  # umockdev's socket path must stay short
jobs=$(nproc)
if [ "${1:-}" = "--sanitize" ]; then
    dir=build-asan
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUSB_CAM_SANITIZE=address,undefined \
        -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
    export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    export LSAN_OPTIONS=suppressions=$PWD/sim/lsan.supp:print_suppressions=0
    export G_SLICE=always-malloc
else
    dir=build
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUSB_CAM_BUILD_BENCH=ON
fi
cmake --build "$dir" -j"$jobs"
# The dashboard's browser test drives the system's Chromium through puppeteer-core (no browser
# download); its lock file pins every package.
if [ ! -d tests/browser/node_modules ] && command -v npm >/dev/null; then
    (cd tests/browser && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
# The Slow suite (minutes of emulated-bus traffic) runs in the plain build only.
exclude=()
[ "$dir" = build ] || exclude=(-E 'Slow\.')
ctest --test-dir "$dir" --output-on-failure -j"$jobs" "${exclude[@]}"

# The Python package against the freshly built library, under Debian's interpreter (its pytest,
# numpy and Pillow come from scripts/deps.sh; a python3 first on PATH may be another one). An
# instrumented library does not load into a plain interpreter, so only the plain build runs it.
if [ "$dir" = build ]; then
    USB_CAM_LIBRARY="$PWD/$dir/libusb_cam.so.0" PYTHONDONTWRITEBYTECODE=1 \
        /usr/bin/python3 -m pytest -q -p no:cacheprovider python
fi
