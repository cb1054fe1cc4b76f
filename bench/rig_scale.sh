#!/bin/bash
# A rig of AGENTS agents (default 20) with CAMERAS virtual cameras each (default 5) as plain
# processes on loopback, one mosquitto: RUNS runs (default 3) of `usbcam rig capture --download
# --collect`, each one's wall time, cross-camera spread and the broker's CPU time during it.
# With IMAGE_KB, each camera serves a folder holding one picture of that size (a JPEG's markers
# around random bytes), so every capture is an image of IMAGE_KB KiB; by default the virtual
# cameras' own pictures (~4 KiB). Everything is bounded by timeout and stopped at the end.
# After the captures, RUNS runs of `usbcam rig collect` of everything the agents then hold into
# a new folder each: the collection alone, its rate and the controller's peak memory.
# Each capture run also tells the latest fire offset (from the instant, as the agents report it).
# Given usbcam-sim, the agents' cameras are on the emulated bus through the real libusb
# (--cameras) instead of the library's virtual cameras (--virtual; IMAGE_KB is for those only).
# Usage: bench/rig_scale.sh PATH/TO/usbcam[-sim] [AGENTS] [CAMERAS] [RUNS] [IMAGE_KB]
set -u
USBCAM=$1
AGENTS=${2:-20}
CAMERAS=${3:-5}
RUNS=${4:-3}
IMAGE_KB=${5:-0}
CAMFLAG=--virtual
[ "$(basename "$USBCAM")" = usbcam-sim ] && CAMFLAG=--cameras
DIR=$(mktemp -d /tmp/usbcam-rig-scale-XXXXXX)
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    rm -rf "$DIR"
}
trap cleanup EXIT
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\npersistence false\nset_tcp_nodelay true\nallow_anonymous true\n' \
    "$PORT" >"$DIR/broker.conf"
timeout 900 mosquitto -c "$DIR/broker.conf" >"$DIR/broker.log" 2>&1 &
PIDS+=($!)
sleep 0.3
BROKER_PID=$(pgrep -P "${PIDS[0]}" mosquitto || echo "${PIDS[0]}")
broker=(--broker "mqtt://127.0.0.1:$PORT" --rig scale)
# A folder per camera of every agent: a camera's capture writes its new picture into its own.
pictures() {
    [ "$IMAGE_KB" -gt 0 ] || return 0
    for k in $(seq "$CAMERAS"); do
        mkdir -p "$DIR/pictures-$1/$k"
        { printf '\xff\xd8'; head -c $((IMAGE_KB * 1024 - 4)) /dev/urandom; printf '\xff\xd9'; } \
            >"$DIR/pictures-$1/$k/PICTURE.JPG"
    done
    echo --virtual-dir "$DIR/pictures-$1"
}
for i in $(seq "$AGENTS"); do
    # shellcheck disable=SC2046 # the folder option, two words or none
    timeout 900 "$USBCAM" "$CAMFLAG" "$CAMERAS" $(pictures "a$i") agent "${broker[@]}" --id "a$i" --root "$DIR/a$i" \
        >"$DIR/a$i.out" 2>"$DIR/a$i.err" &
    PIDS+=($!)
done
for i in $(seq "$AGENTS"); do
    for _ in $(seq 200); do grep -q "agent a$i" "$DIR/a$i.out" 2>/dev/null && break; sleep 0.05; done
done
cpu() { awk '{print $14 + $15}' "/proc/$BROKER_PID/stat"; }
tick=$(getconf CLK_TCK)
what="the virtual cameras' own images"
[ "$IMAGE_KB" -gt 0 ] && what="images of $IMAGE_KB KiB"
echo "rig of $AGENTS agents x $CAMERAS cameras ($what), broker pid $BROKER_PID"
for r in $(seq "$RUNS"); do
    c0=$(cpu)
    t0=$(date +%s.%N)
    timeout 300 "$USBCAM" --json rig capture "${broker[@]}" --timeout 10 --download \
        --collect "$DIR/home" >"$DIR/run$r.json" 2>"$DIR/run$r.err"
    rc=$?
    t1=$(date +%s.%N)
    c1=$(cpu)
    python3 - "$DIR/run$r.json" "$rc" "$t0" "$t1" "$c0" "$c1" "$tick" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
rc, t0, t1, c0, c1, tick = int(sys.argv[2]), *map(float, sys.argv[3:7]), float(sys.argv[7])
col = d.get("collected", {})
offsets = [c["offset_us"] / 1000 for h in d["hosts"] for c in h.get("reply", {}).get("cameras", [])
           if c.get("result") == 0 and "offset_us" in c]
latest = max(offsets) if offsets else 0.0
print(f"run: exit {rc}, {d['fired']} fired, {d['missed']} missed, spread {d['spread_ms']:.3f} ms "
      f"(latest {d['late_host']}, +{latest:.3f} ms), {col.get('fetched', 0)} images home "
      f"({col.get('bytes', 0) / 1024:.0f} KiB), {t1 - t0:.2f} s, broker CPU {(c1 - c0) / tick:.2f} s")
PY
done
for r in $(seq "$RUNS"); do
    t0=$(date +%s.%N)
    /usr/bin/time -f "%M %U %S" -o "$DIR/collect$r.rss" timeout 300 "$USBCAM" --json rig collect \
        "${broker[@]}" --timeout 10 "$DIR/again$r" >"$DIR/collect$r.json" 2>"$DIR/collect$r.err"
    rc=$?
    t1=$(date +%s.%N)
    python3 - "$DIR/collect$r.json" "$rc" "$t0" "$t1" $(tail -1 "$DIR/collect$r.rss") <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))["collected"]
rc, t0, t1, rss = int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
cpu = float(sys.argv[6]) + float(sys.argv[7])
mb = d["bytes"] / 1e6
print(f"collect: exit {rc}, {d['fetched']} images ({mb:.1f} MB), {d['missed']} missed, "
      f"{t1 - t0:.2f} s, {mb / (t1 - t0):.1f} MB/s, controller peak RSS {rss / 1024:.1f} MiB, "
      f"CPU {cpu:.2f} s")
PY
done
