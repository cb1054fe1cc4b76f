#!/usr/bin/env bash
# Installs the built tree into a temporary prefix and builds examples/ against the installed
# package twice, with pkg-config and with find_package(usb_cam). The faults hunted: a header,
# library or package file missing from the install; a package file that points into the build
# tree or only works at the prefix chosen at configure time; the simulator installed; an
# installed program that cannot find its library; virtual cameras missing from the installed
# library.
#   install_test.sh BUILD_DIR EXAMPLES_DIR VERSION [SANITIZE_LIST]
set -euo pipefail
build=$1
examples=$2
version=$3
sanitize=${4:-}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/usbcam-install-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
fail() {
    echo "install_test: $*" >&2
    exit 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null

[ -f "$prefix/include/usb_cam.h" ] || fail "usb_cam.h not installed"
lib=$(find "$prefix" -name 'libusb_cam.so' | head -n1)
pc=$(find "$prefix" -name 'usb_cam.pc' | head -n1)
config=$(find "$prefix" -name 'usb_cam-config.cmake' | head -n1)
[ -n "$lib" ] || fail "libusb_cam.so not installed"
[ -n "$pc" ] || fail "usb_cam.pc not installed"
[ -n "$config" ] || fail "usb_cam-config.cmake not installed"
[ -x "$prefix/bin/usbcam" ] || fail "usbcam not installed"
rule=$prefix/lib/udev/rules.d/70-usb-cam.rules
[ -f "$rule" ] || fail "the udev rule is not installed in lib/udev/rules.d"
# The one line that matters, each key as udev reads it: the camera's ids, uaccess, plugdev, 0660.
grep -v '^#' "$rule" | grep -q 'SUBSYSTEM=="usb".*ATTR{idVendor}=="2a2a".*ATTR{idProduct}=="2626".*TAG+="uaccess".*GROUP="plugdev".*MODE="0660"' ||
    fail "the udev rule does not grant the camera to uaccess and plugdev"
if find "$prefix" -name 'usbcam-sim*' | grep -q .; then
    fail "usbcam-sim must stay out of the install"
fi
if grep -rq "$build" "$pc" "$(dirname "$config")"; then
    fail "an installed package file points into the build tree"
fi

cflags=(-std=c99 -Wall -Wextra -Werror -pedantic)
cmake_flags=()
if [ -n "$sanitize" ]; then
    # A sanitized library needs its runtime in the program that loads it.
    cflags+=("-fsanitize=$sanitize")
    cmake_flags+=("-DCMAKE_C_FLAGS=-fsanitize=$sanitize")
fi

# Whether a program resolves libusb_cam.so inside the prefix (not in the build tree).
loads_installed_library() {
    local deps
    deps=$(ldd "$1")
    [[ "$(grep "libusb_cam.so" <<<"$deps")" == *"$prefix"* ]] || { echo "$deps" >&2; return 1; }
}

# The example finds no camera here: it must say so and succeed, using the installed library.
# Unmodified, it finds the installed library's three virtual cameras when the environment asks.
check_example() {
    local exe=$1 how=$2 out
    out=$(env -u USB_CAM_VIRTUAL_CAMERAS -u USB_CAM_VIRTUAL_DIR "$exe") || fail "$how: the example failed"
    [ "$out" = "0 camera(s) found" ] || fail "$how: unexpected output: $out"
    loads_installed_library "$exe" || fail "$how: the example does not load the installed library"
    out=$(USB_CAM_VIRTUAL_CAMERAS=3 "$exe") || fail "$how: the example failed on virtual cameras"
    grep -qx "3 camera(s) found" <<<"$out" || fail "$how: not three virtual cameras: $out"
}

# pkg-config, from wherever the prefix lies
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
[ "$(pkg-config --modversion usb_cam)" = "$version" ] || fail "pkg-config version"
libdir=$(pkg-config --variable=libdir usb_cam)
# Plain paths: the prefix as installed, nothing climbing out of lib/pkgconfig.
[ "$libdir" = "$(dirname "$lib")" ] || fail "pkg-config libdir is $libdir, not $(dirname "$lib")"
flags=$(pkg-config --cflags --libs usb_cam)
[[ "$flags" != *"/../"* ]] || fail "pkg-config prints unnormalised paths: $flags"
# Moved after the install, the tree is still found by --define-prefix.
mv "$prefix" "$tmp/moved"
moved_libdir=$(PKG_CONFIG_PATH=${PKG_CONFIG_PATH/#$prefix/$tmp/moved} \
    pkg-config --define-prefix --variable=libdir usb_cam)
mv "$tmp/moved" "$prefix"
[ "$moved_libdir" = "$tmp/moved${libdir#"$prefix"}" ] ||
    fail "a moved tree is not found by pkg-config --define-prefix ($moved_libdir)"
# shellcheck disable=SC2046
cc "${cflags[@]}" "$examples/list_cameras.c" $(pkg-config --cflags --libs usb_cam) \
    -Wl,-rpath,"$libdir" -o "$tmp/list_cameras_pc" || fail "pkg-config build failed"
check_example "$tmp/list_cameras_pc" "pkg-config"

# find_package(usb_cam) with CMake
cmake -S "$examples" -B "$tmp/examples" -DCMAKE_PREFIX_PATH="$prefix" "${cmake_flags[@]}" \
    >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log" >&2; fail "find_package configure failed"; }
cmake --build "$tmp/examples" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log" >&2; fail "find_package build failed"; }
check_example "$tmp/examples/list_cameras" "find_package"

# The installed program finds the installed library by itself.
[ "$("$prefix/bin/usbcam" --version)" = "$version" ] ||
    fail "the installed usbcam does not start, or tells another version"
loads_installed_library "$prefix/bin/usbcam" ||
    fail "the installed usbcam does not load the installed library"
echo "install_test: ok"
