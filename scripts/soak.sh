#!/usr/bin/env bash
# The hot-plug churn soak (tests/soak/soak.cpp): five virtual cameras on the emulated bus, eight
# threads calling every export in a fixed-seed mix, a ninth unplugging and replugging random
# cameras and rescanning, for MINUTES; resident memory printed every minute. Not part of CI.
# What it checks, and how the bus changes: tests/soak/soak.cpp.
#   scripts/soak.sh MINUTES [plain | --asan | --tsan] [SEED] [serial | per_camera]
# Plain: the build of scripts/test.sh (build/). --asan: AddressSanitizer, UBSan and LeakSanitizer
# (build-asan/, as scripts/test.sh --sanitize). --tsan: ThreadSanitizer (build-tsan/, as
# scripts/tsan.sh). Any broken property or sanitizer report fails the run. libusb's own error
# lines for devices that vanished between listing and opening are counted, not shown. The last
# argument is the library's mode (usb_cam_set_concurrency): serial, the default, or per_camera.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:?usage: scripts/soak.sh MINUTES [plain | --asan | --tsan] [SEED] [serial | per_camera]}
variant=${2:-plain}
seed=${3:-1}
mode=${4:-serial}
export TMPDIR=/tmp  # umockdev's socket path must stay short
export G_SLICE=always-malloc
case "$variant" in
    plain)
        dir=build
        flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DUSB_CAM_BUILD_BENCH=ON)
        ;;
    --asan)
        dir=build-asan
        flags=(-DCMAKE_BUILD_TYPE=Debug -DUSB_CAM_SANITIZE=address,undefined
            -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++)
        export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0
        export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
        export LSAN_OPTIONS=suppressions=$PWD/sim/lsan.supp:print_suppressions=0
        ;;
    --tsan)
        dir=build-tsan
        export TSAN_OPTIONS="suppressions=$PWD/sim/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
        flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DUSB_CAM_SANITIZE=thread
            -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DUSB_CAM_TEST_PER_EXECUTABLE=ON
            -DUSB_CAM_TSAN_OPTIONS="$TSAN_OPTIONS")
        ;;
    *)
        echo "unknown variant $variant (--asan or --tsan)" >&2
        exit 2
        ;;
esac
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target usb_cam_soak

log=$(mktemp /tmp/usbcam-soak-XXXXXX.log)
rc=0
"$dir/tests/usb_cam_soak" "$minutes" "$seed" "$mode" 2>&1 | tee "$log" | grep --line-buffered -v '^libusb: error' ||
    rc=${PIPESTATUS[0]}
echo "libusb error lines: $(grep -c '^libusb: error' "$log" || true) (full output: $log)"
exit "$rc"
