#!/usr/bin/env bash
# The Windows builds: installs the mingw-w64 cross tool chains, llvm/clang/lld and Wine; builds a
# real libusb-1.0.dll of each bitness from Debian's libusb source package; cross-builds
# usb_cam.dll for 32-bit Windows in build-win/ (the primary DLL) and for 64-bit Windows in
# build-win64/, runs their ctest suites there (export and import tables, the Wine programs against
# the stand-in libusb and against the real one, the MSVC-ABI client), packs the release archives
# (`--target dist`) and checks their listing, and checks that a second clean 32-bit build from the
# same commit gives byte-identical dist/ files and archive. Safe to run again; needs root for the
# packages (USB_CAM_SKIP_DEPS=1 skips them).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${USB_CAM_SKIP_DEPS:-0}" != 1 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "run as root (it installs Debian packages), or set USB_CAM_SKIP_DEPS=1" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    # Wine runs 32-bit programs with its i386 build.
    dpkg --add-architecture i386
    # `apt-get source` needs source lines; add them beside the binary ones when there are none.
    if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        cat >/etc/apt/sources.list.d/usb-cam-deb-src.sources <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    fi
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends \
        cmake ninja-build make libusb-1.0-0-dev dpkg-dev zip unzip libcli11-dev \
        g++-mingw-w64-i686 binutils-mingw-w64-i686 \
        g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
        llvm clang lld \
        wine wine32:i386 wine64 >/dev/null
fi

jobs="$(nproc)"
# ctest ends its Wine sessions itself; this is for a run that stops half-way.
trap 'for d in build-win build-win64; do
        WINEPREFIX="$PWD/$d/wineprefix" wineserver -k </dev/null >/dev/null 2>&1 || true
      done' EXIT

# A real libusb-1.0.dll for <mingw host triplet>, built from Debian's source package once per
# build tree (the source and each DLL are kept in build-win/libusb/): prints the DLL's path.
real_libusb() {
    local host=$1 top=$PWD/build-win/libusb
    local dll=$top/$host/libusb-1.0.dll
    if [ ! -f "$dll" ]; then
        mkdir -p "$top"
        if ! ls -d "$top"/libusb-1.0-*/configure >/dev/null 2>&1; then
            if ! (cd "$top" && apt-get source -qq libusb-1.0 >/dev/null 2>&1); then
                echo "windows.sh: cannot get Debian's libusb-1.0 source package (apt-get source" \
                    "libusb-1.0 failed: are there deb-src lines in the apt sources?)" >&2
                return 1
            fi
        fi
        local src
        src=$(ls -d "$top"/libusb-1.0-*/ | head -n 1)
        rm -rf "$top/$host.build" && mkdir -p "$top/$host.build"
        # The C runtime's helpers linked in, so the DLL needs KERNEL32 and msvcrt only.
        (cd "$top/$host.build" &&
            "$src/configure" -q --host="$host" --disable-static --enable-shared \
                LDFLAGS="-static-libgcc -Wl,--no-insert-timestamp" >/dev/null &&
            make -s -j"$jobs" -C libusb >/dev/null 2>&1) || {
            echo "windows.sh: libusb did not build for $host" >&2
            return 1
        }
        mkdir -p "$top/$host"
        cp "$top/$host.build/libusb/.libs/libusb-1.0.dll" "$dll"
    fi
    echo "$dll"
}

# configure <dir> <toolchain> <real libusb-1.0.dll>
configure() {
    cmake -S . -B "$1" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DUSB_CAM_REAL_LIBUSB_DLL="$3" >/dev/null
}

# check_listing <zip> <name>: the archive holds exactly what a Windows user is promised.
check_listing() {
    local expected actual
    expected=$(printf '%s\n' README.txt libusb_cam.dll.a licences/CLI11.txt licences/gcc.txt \
        licences/mingw-w64.txt usb_cam.def usb_cam.dll usb_cam.h usb_cam.lib usbcam.exe |
        sed "s|^|$2/|" | sort)
    actual=$(unzip -Z1 "$1" | sort)
    if [ "$actual" != "$expected" ]; then
        echo "windows.sh: $1 does not hold what it must (< expected, > found):" >&2
        diff <(echo "$expected") <(echo "$actual") >&2 || true
        return 1
    fi
    unzip -tq "$1" >/dev/null
    echo "windows.sh: $1 holds the $(echo "$actual" | wc -l) files it must"
}

version=$(sed -n 's/^project(usb_cam VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

libusb32=$(real_libusb i686-w64-mingw32)
libusb64=$(real_libusb x86_64-w64-mingw32)

# 32-bit: the primary DLL.
configure build-win cmake/toolchain-i686-mingw.cmake "$libusb32"
cmake --build build-win -j"$jobs"
ctest --test-dir build-win --output-on-failure -j"$jobs"
cmake --build build-win --target dist
check_listing "build-win/usb_cam-$version-win32.zip" "usb_cam-$version-win32"

# Reproducible: a second clean build elsewhere from the same commit gives the same bytes.
rm -rf build-win-repro
configure build-win-repro cmake/toolchain-i686-mingw.cmake "$libusb32"
cmake --build build-win-repro -j"$jobs" --target dist >/dev/null
diff -r build-win/dist build-win-repro/dist
cmp "build-win/usb_cam-$version-win32.zip" "build-win-repro/usb_cam-$version-win32.zip"
echo "windows.sh: two clean builds give identical dist/ files and archive"
rm -rf build-win-repro

# 64-bit.
configure build-win64 cmake/toolchain-x86_64-mingw.cmake "$libusb64"
cmake --build build-win64 -j"$jobs"
ctest --test-dir build-win64 --output-on-failure -j"$jobs"
cmake --build build-win64 --target dist
check_listing "build-win64/usb_cam-$version-win64.zip" "usb_cam-$version-win64"

# The Windows wheel: both DLLs, each with the libusb-1.0.dll of its bitness, in usb_cam/win32 and
# usb_cam/win64; the package loads the folder of the interpreter's bitness.
wheel=$(python3 scripts/make_wheel.py --out build-win --platform win32.win_amd64 \
    --add build-win/dist/usb_cam.dll=win32/usb_cam.dll --add "$libusb32=win32/libusb-1.0.dll" \
    --add build-win64/dist/usb_cam.dll=win64/usb_cam.dll --add "$libusb64=win64/libusb-1.0.dll" \
    --licence licences/libusb-LGPL-2.1.txt)
for bits in 32 64; do
    want=$([ "$bits" = 32 ] && echo "PE32 executable.*80386" || echo "PE32+ executable.*x86-64")
    for dll in usb_cam.dll libusb-1.0.dll; do
        unzip -p "$wheel" "usb_cam/win$bits/$dll" >build-win/wheel-check.dll
        file build-win/wheel-check.dll | grep -Eq "${want/+/\\+}" ||
            { echo "windows.sh: $wheel: usb_cam/win$bits/$dll is no $bits-bit DLL" >&2; exit 1; }
    done
done
rm -f build-win/wheel-check.dll
echo "windows.sh: $wheel carries the 32- and 64-bit DLLs"
