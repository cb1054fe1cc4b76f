#!/usr/bin/env bash
# Builds the Debian packages (libusbcam0, libusbcam-dev, usbcam, python3-usb-cam) with CPack in
# build-deb/ (prefix /usr, no tests), checks them with lintian (no error allowed), then installs
# them into a fresh minimal Debian root (scripts/fresh-root.sh) with `apt-get install ./*.deb`,
# which fetches their dependencies from the mirror, and runs there what a new user runs first:
#   usbcam --virtual 3 scan
#   a C program built with `cc list_cameras.c $(pkg-config --cflags --libs usb_cam)`
#   python3 -c 'import usb_cam' (and a scan of its virtual cameras)
# The packages are left in build-deb/. Run as root.
#   scripts/packages.sh [--no-root]     --no-root: build and lint only
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${USB_CAM_SKIP_DEPS:-0}" = 1 ] || scripts/deps.sh
export TMPDIR=/tmp
jobs=$(nproc)
dir=build-deb

fail() {
    echo "packages: $*" >&2
    exit 1
}

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DUSB_CAM_BUILD_TESTS=OFF -DUSB_CAM_INSTALL_RPATH=OFF >/dev/null
cmake --build "$dir" -j"$jobs"
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
debs=("$dir"/libusbcam0_*.deb "$dir"/libusbcam-dev_*.deb "$dir"/usbcam_*.deb "$dir"/python3-usb-cam_*.deb)
for deb in "${debs[@]}"; do
    [ -f "$deb" ] || fail "$deb was not built"
done

# lintian: warnings are told, an error fails.
lint=$(lintian --tag-display-limit 0 "${debs[@]}" 2>&1 | grep -v 'running with root privileges' || true)
[ -z "$lint" ] || echo "$lint"
if grep -q '^E: ' <<<"$lint"; then
    fail "lintian reports errors"
fi
echo "packages: ${debs[*]##*/} built, no lintian error"
# The Python wheel with the library inside (pip install needs no build step).
python3 scripts/make_wheel.py --out "$dir" --platform "$(python3 -c 'import sysconfig; print(sysconfig.get_platform().replace("-", "_").replace(".", "_"))')" \
    --add "$dir/libusb_cam.so.0=libusb_cam.so.0"

[ "${1:-}" = --no-root ] && exit 0

# A fresh root: nothing of this machine in it but the packages and the example's source.
root=$(mktemp -d /tmp/usbcam-root-XXXXXX)
trap 'scripts/fresh-root.sh clean "$root" || true' EXIT
rmdir "$root"
scripts/fresh-root.sh make "$root"
mkdir -p "$root/tmp/usb_cam"
cp "${debs[@]}" examples/list_cameras.c "$root/tmp/usb_cam/"
cat >"$root/tmp/usb_cam/check.sh" <<'INSIDE'
#!/bin/sh
set -eu
cd /tmp/usb_cam
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# The packages with what they depend on, and a compiler for the C program; debconf's
# preconfiguration hook cleared, as scripts/deps.sh does (nothing to ask, and no apt-utils).
printf '#clear DPkg::Pre-Install-Pkgs;\n' >apt-quiet.conf
apt-get -c apt-quiet.conf install -y -qq --no-install-recommends ./*.deb gcc libc6-dev pkg-config >/dev/null
echo "--- usbcam --virtual 3 scan"
usbcam --virtual 3 scan | tee scan.txt
grep -qx "3 cameras found" scan.txt
echo "--- a C program built with pkg-config"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror list_cameras.c $(pkg-config --cflags --libs usb_cam) -o list_cameras
USB_CAM_VIRTUAL_CAMERAS=3 ./list_cameras | tee list.txt
grep -qx "3 camera(s) found" list.txt
echo "--- python3 -c 'import usb_cam'"
python3 -c 'import usb_cam'
python3 -c 'import usb_cam
with usb_cam.Library(virtual=2) as lib:
    print([c.slot for c in lib.scan()])' | tee py.txt
grep -qx "\[1, 2\]" py.txt
test -f /usr/lib/udev/rules.d/70-usb-cam.rules
test -f /usr/share/doc/libusbcam0/copyright
usbcam --version
echo "--- all three ran"
INSIDE
chmod +x "$root/tmp/usb_cam/check.sh"
scripts/fresh-root.sh run "$root" /tmp/usb_cam/check.sh || fail "the packages did not install or run in a fresh root"
echo "packages: installed into a fresh Debian root; usbcam, a pkg-config build and python3 ran there"
