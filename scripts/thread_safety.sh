#!/usr/bin/env bash
# The library built by clang with its thread-safety analysis (-Wthread-safety, an error under the
# project's -Werror): the locks of src/core/locks.h, what each guards and what each function
# needs held are checked, not only commented. Builds the library targets in build-tsa/.
set -euo pipefail
cd "$(dirname "$0")/.."
export TMPDIR=/tmp
jobs="${USB_CAM_JOBS:-$(nproc)}"
CC=clang CXX=clang++ cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-Wthread-safety" >/dev/null
cmake --build build-tsa -j "$jobs" --target usb_cam usb_cam_static
echo "thread-safety analysis: clean"
