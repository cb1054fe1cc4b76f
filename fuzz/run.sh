#!/usr/bin/env bash
# Builds the fuzzers with clang in build-fuzz/ and runs each one for a bounded time on a temporary
# copy of its committed seeds (fuzz/corpus/<fuzzer>/) and regression inputs
# (fuzz/regressions/<fuzzer>/): the committed corpus never grows here. No more fuzzers run at once
# than there are cores (nproc), so each one has a core to itself for all of its time; with fewer
# cores than fuzzers they run in turns and the run takes longer. Any crash, leak, timeout or
# broken property fails the run; its input is kept in build-fuzz/artifacts/ (add it to
# fuzz/regressions/<fuzzer>/ once the fault is fixed). So does a fuzzer that made fewer than
# MIN_RATE executions per second of its time: one that barely ran checked next to nothing.
# Prints each fuzzer's executions and executions per second.
#   fuzz/run.sh [seconds per fuzzer, default 45]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-45}
build=build-fuzz
fuzzers="img_name_fuzz liveview_fuzz dir_sort_fuzz firmware_fuzz reply_fuzz exports_fuzz serve_rules_fuzz"
# The slowest fuzzer (exports_fuzz) makes about 300 executions a second on a core of its own.
MIN_RATE=50
min_execs=$((MIN_RATE * secs))
jobs=$(nproc)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DUSB_CAM_BUILD_FUZZ=ON \
    -DUSB_CAM_BUILD_TESTS=OFF -DUSB_CAM_BUILD_BENCH=OFF -DUSB_CAM_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --target usb_cam_fuzzers -j"$jobs"

work=$(mktemp -d /tmp/usbcam-fuzzrun-XXXXXX)
trap 'rm -rf "$work"' EXIT
artifacts="$PWD/$build/artifacts"
mkdir -p "$artifacts"
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Runs fuzzer $1 to its end and leaves its exit code in $work/$1.rc.
run_one() {
    local f=$1 seeds rc=0
    mkdir -p "$work/$f" "$work/run-$f"
    for seeds in fuzz/corpus/$f fuzz/regressions/$f; do
        if [ -d "$seeds" ] && [ -n "$(ls -A "$seeds")" ]; then
            cp "$seeds"/* "$work/$f/"
        fi
    done
    # Each fuzzer runs in its own directory: libFuzzer writes its crash files to the current one.
    (cd "$work/run-$f" && exec "$OLDPWD/$build/fuzz/$f" -max_total_time="$secs" -timeout=30 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$f-" "$work/$f") \
        >"$work/$f.log" 2>&1 || rc=$?
    echo "$rc" >"$work/$f.rc"
}

running=0
for f in $fuzzers; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
    run_one "$f" &
    running=$((running + 1))
done
wait

status=0
echo "at most $jobs at once, ${secs} s each, at least $min_execs executions each"
printf '%-16s %-8s %14s %10s\n' fuzzer result executions exec/s
for f in $fuzzers; do
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$f.log" | tail -1)
    total=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$f.log" | tail -1)
    if [ "$(cat "$work/$f.rc")" != 0 ]; then
        result=FAILED
    elif [ "${total:-0}" -lt "$min_execs" ]; then
        result=TOO-FEW
    else
        result=ok
    fi
    printf '%-16s %-8s %14s %10s\n' "$f" "$result" "${total:-?}" "${rate:-?}"
    if [ "$result" = FAILED ]; then
        echo "---- $f: last lines of its log (inputs kept in $artifacts) ----"
        grep -v '^#[0-9]' "$work/$f.log" | tail -40
        echo "----"
    fi
    [ "$result" = ok ] || status=1
done
exit $status
