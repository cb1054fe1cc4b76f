#!/usr/bin/env bash
# Runs the plain build's test executables under valgrind (memcheck): any memory error, or any
# definitely lost block, fails the run; so does a test that fails. sim/valgrind.supp holds the
# only suppressions: umockdev's preload library forwards libusb's ioctl structs, padding and all,
# over its socket. GLib's per-thread memory shows as "possibly lost"/"still reachable" and does
# not count.
#
# Suites: every tests/*_test and tests/unit/*_test executable but cli_test, whose tests run the
# usbcam programs as child processes (valgrind would watch only the harness). The executables run
# side by side, one per core; the slowest (the fault matrix) takes about a minute and a half.
#   scripts/valgrind.sh                  all of them
#   scripts/valgrind.sh core_test ...    only these
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${USB_CAM_SKIP_DEPS:-0}" = 1 ] || scripts/deps.sh

export TMPDIR=/tmp  # umockdev's socket path must stay short
export G_SLICE=always-malloc G_DEBUG=gc-friendly
dir=${USB_CAM_VALGRIND_DIR:-build}
jobs=$(nproc)
# The same configuration as scripts/test.sh, so an existing plain build is reused as it is.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUSB_CAM_BUILD_BENCH=ON
cmake --build "$dir" -j"$jobs"

if [ "$#" -gt 0 ]; then
    suites=("$@")
else
    suites=()
    for exe in "$dir"/tests/*_test; do
        name=$(basename "$exe")
        [ -x "$exe" ] && [ "$name" != cli_test ] && suites+=("$name")
    done
fi

logs="$dir/valgrind"
rm -rf "$logs"
mkdir -p "$logs"
export dir logs
run_one() {
    local name=$1 start rc
    start=$(date +%s)
    rc=0
    timeout 1800 valgrind --error-exitcode=1 --leak-check=full --show-leak-kinds=definite \
        --errors-for-leak-kinds=definite --num-callers=40 --suppressions=sim/valgrind.supp \
        "$dir/tests/$name" --gtest_filter='-*Slow.*' >"$logs/$name.log" 2>&1 || rc=$?
    echo "$rc" >"$logs/$name.rc"
    printf '%-24s %s  %3ds  %s\n' "$name" "$([ "$rc" = 0 ] && echo ok || echo FAILED)" \
        "$(($(date +%s) - start))" "$(grep -h 'ERROR SUMMARY' "$logs/$name.log" | sed 's/^==[0-9]*== //')"
}
export -f run_one
printf '%s\n' "${suites[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

failed=0
for name in "${suites[@]}"; do
    if [ "$(cat "$logs/$name.rc")" != 0 ]; then
        failed=1
        echo "=== $name (full log: $logs/$name.log)"
        grep -E 'FAILED|Invalid|uninitialised|definitely lost in|by 0x|at 0x|ERROR SUMMARY' \
            "$logs/$name.log" | head -60
    fi
done
exit "$failed"
