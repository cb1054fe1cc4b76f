#!/usr/bin/env bash
# The README's demo: builds usbcam and usbcam-sim, then a rig session on three virtual cameras
# inside the library (usbcam --virtual 3): the scan, a capture of all cameras with each one's new
# image downloaded, a pull of every image of one camera, a live-view mosaic of all cameras, and a
# firmware check; then one pull through usbcam-sim, where the cameras sit on an emulated USB bus
# that the real libusb enumerates; at the end, usbcam serve for a few seconds (the API asked for the
# cameras and one frame, and the dashboard's address). Everything it writes goes to ./demo-out.
#   USB_CAM_SKIP_DEPS=1   do not install Debian packages first
#   USB_CAM_BUILD_DIR=d   build in d instead of build/
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${USB_CAM_SKIP_DEPS:-0}" != 1 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        scripts/deps.sh
    elif command -v sudo >/dev/null; then
        sudo scripts/deps.sh
    else
        echo "demo.sh: installing the packages needs root: run it as root, or install those of" \
            "scripts/deps.sh and run it with USB_CAM_SKIP_DEPS=1" >&2
        exit 1
    fi
fi

build=${USB_CAM_BUILD_DIR:-build}
out=demo-out
export TMPDIR=/tmp  # the USB emulation's socket paths must stay short

generator=()
[ -f "$build/CMakeCache.txt" ] || generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" >/dev/null
cmake --build "$build" --target usbcam usbcam-sim >/dev/null
sim=$build/tools/usbcam-sim
usbcam=$build/tools/usbcam

rm -rf "$out"
mkdir -p "$out"

# A firmware file for the virtual cameras: the 1220-byte header the check reads (function number
# at 16, model at 20, version at 84), then the body.
make_firmware() {
    local model=$1 version=$2 file=$3
    {
        head -c 16 /dev/zero
        printf '\x01\x00\x00\x00'
        printf '%s' "$model"
        head -c $((64 - ${#model})) /dev/zero
        printf '%s' "$version"
        head -c $((64 - ${#version})) /dev/zero
        head -c $((1220 - 148)) /dev/zero
        head -c 65536 /dev/zero
    } >"$file"
}

step() {
    echo
    echo "\$ usbcam $*"
    "$usbcam" "$@"
}

sim_step() {
    echo
    echo "\$ usbcam-sim $*"
    "$sim" "$@"
}

step --virtual 3 scan
step --virtual 3 capture all --download "$out/rig"
step --virtual 3 pull 2 "$out/images"
step --virtual 3 liveview all -o "$out/mosaic.png" --frames 30
make_firmware UCAM-S200 2.1.3 "$out/firmware.bin"
step --virtual 3 upgrade all "$out/firmware.bin" --check-only
sim_step --cameras 2 pull 1-2 "$out/usb" --to 2

# The rig in a browser: usbcam serve for a few seconds, asked for the cameras and one frame as a
# script would, and the address a person would open.
echo
echo "\$ usbcam --virtual 3 serve --listen 127.0.0.1:0 --token demo --root $out/served --auto-pull"
"$usbcam" --virtual 3 serve --listen 127.0.0.1:0 --token demo --root "$out/served" --auto-pull \
    >"$out/serve.txt" 2>&1 &
serve_pid=$!
trap 'kill "$serve_pid" 2>/dev/null || true' EXIT
port=""
for _ in $(seq 100); do
    port=$(sed -n 's|^listening on http://127.0.0.1:\([0-9]*\)/$|\1|p' "$out/serve.txt")
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { cat "$out/serve.txt"; exit 1; }
sed 's/^/  /' "$out/serve.txt"
echo "\$ curl -H 'Authorization: Bearer demo' http://127.0.0.1:$port/api/v1/cameras"
curl -sS --max-time 10 -H 'Authorization: Bearer demo' "http://127.0.0.1:$port/api/v1/cameras"
echo
echo "\$ curl -H 'Authorization: Bearer demo' -o $out/frame.jpg http://127.0.0.1:$port/api/v1/cameras/1/live.jpg"
curl -sS --max-time 10 -H 'Authorization: Bearer demo' -o "$out/frame.jpg" \
    -w '%{http_code} %{content_type} %{size_download} bytes\n' \
    "http://127.0.0.1:$port/api/v1/cameras/1/live.jpg"
echo "Open http://127.0.0.1:$port/#token=demo in a browser to see the dashboard (it stops in 5 s here)."
sleep 5
kill -TERM "$serve_pid"
wait "$serve_pid" || true
trap - EXIT

echo
echo "Files written:"
find "$out" -type f | sort | sed 's/^/  /'
