#!/usr/bin/env bash
# Builds usb_cam and the whole test suite with ThreadSanitizer in build-tsan/ and runs it: a data
# race or a lock-order inversion the suite reaches fails the run (halt_on_error). GLib, GObject,
# GIO and umockdev are not instrumented, so their own hand-offs between umockdev's worker thread
# and the test threads look like races; sim/tsan.supp quiets those and nothing else. Races inside
# libusb (not instrumented either) stay invisible.
#
# Each test executable runs as one process (USB_CAM_TEST_PER_EXECUTABLE): TSan sleeps
# atexit_sleep_ms (1 s by default, kept) at the exit of a process with a thread still running, to
# catch that thread racing with the exit, and GLib's worker thread is left running in every
# process that used the emulated bus; one process per test case would sleep once for each. The
# programs cli_test starts skip the sleep (tests/CMakeLists.txt says why).
#   scripts/tsan.sh [ctest arguments...]     e.g. scripts/tsan.sh -R stress_test
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${USB_CAM_SKIP_DEPS:-0}" = 1 ] || scripts/deps.sh

export TMPDIR=/tmp  # umockdev's socket path must stay short
export TSAN_OPTIONS="suppressions=$PWD/sim/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
export G_SLICE=always-malloc
dir=${USB_CAM_TSAN_DIR:-build-tsan}
jobs=$(nproc)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUSB_CAM_SANITIZE=thread \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DUSB_CAM_TEST_PER_EXECUTABLE=ON \
    -DUSB_CAM_TSAN_OPTIONS="$TSAN_OPTIONS"
cmake --build "$dir" -j"$jobs"
# The Slow suite (minutes of emulated-bus traffic) runs in the plain build only; each executable
# is one test here, so the cases are left out inside it.
export GTEST_FILTER='-*Slow.*'
ctest --test-dir "$dir" --output-on-failure -j"$jobs" "$@"
