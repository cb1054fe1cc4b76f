#!/usr/bin/env bash
# Builds usb_cam and the whole test suite with ThreadSanitizer in build-tsan/ and runs it: a data
# race or a lock-order inversion the suite reaches fails the run (halt_on_error). GLib, GObject,
# GIO and umockdev are not instrumented, so their own hand-offs between umockdev's worker thread
# and the test threads look like races; sim/tsan.supp quiets those and nothing else. Races inside
# libusb (not instrumented either) stay invisible.
#   scripts/tsan.sh [ctest arguments...]     e.g. scripts/tsan.sh -R Stress
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${USB_CAM_SKIP_DEPS:-0}" = 1 ] || scripts/deps.sh

export TMPDIR=/tmp  # umockdev's socket path must stay short
export TSAN_OPTIONS="suppressions=$PWD/sim/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
export G_SLICE=always-malloc
dir=${USB_CAM_TSAN_DIR:-build-tsan}
jobs=$(nproc)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUSB_CAM_SANITIZE=thread \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
cmake --build "$dir" -j"$jobs"
# The Slow suite (minutes of emulated-bus traffic) runs in the plain build only.
[ "$#" -gt 0 ] || set -- -E 'Slow\.'
ctest --test-dir "$dir" --output-on-failure -j"$jobs" "$@"
