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
        wine wine32:i386 wine64 osslsigncode openssl file ffmpeg >/dev/null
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
    # What the release archive ships with the DLL: libusb's licence and where its source is from.
    local src dsc version upstream
    src=$(ls -d "$top"/libusb-1.0-*/ | head -n 1)
    dsc=$(ls "$top"/libusb-1.0_*.dsc | head -n 1)
    version=$(sed -n 's/^Version: //p' "$dsc")
    upstream=${version#*:}
    upstream=${upstream%-*}
    cp "$src/COPYING" "$top/$host/COPYING"
    cat >"$top/$host/SOURCE.txt" <<EOF
libusb-1.0.dll (${host%%-*} build) is libusb $upstream, under the GNU Lesser General Public
License version 2.1 (libusb-1.0.txt beside this file).

It was built, unmodified, from Debian's source package libusb-1.0 version $version:
  apt-get source libusb-1.0=$version
  https://deb.debian.org/debian/pool/main/libu/libusb-1.0/$(basename "$dsc")
  (upstream: https://github.com/libusb/libusb, release v$upstream)
configured with
  ./configure --host=$host --disable-static --enable-shared LDFLAGS="-static-libgcc -Wl,--no-insert-timestamp"
and built with "make -C libusb". usb_cam.dll only loads it at run time, so any other build of
libusb 1.0.26 or later may take its place.
EOF
    echo "$dll"
}

# configure <dir> <toolchain> <real libusb-1.0.dll>
configure() {
    cmake -S . -B "$1" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DUSB_CAM_REAL_LIBUSB_DLL="$3" >/dev/null
}

# check_listing <zip> <name>: the archive holds exactly what a Windows user is promised, README.txt
# first, libusb's licence the LGPL 2.1.
check_listing() {
    local expected actual
    expected=$(printf '%s\n' README.txt libusb_cam.dll.a usb_cam.def usb_cam.dll usb_cam.h \
        usb_cam.lib usbcam.exe libusb-1.0.dll usb_cam.pdb usbcam.pdb usb_cam_winusb.inf LICENSE.txt \
        docs/cli.md docs/firmware.md docs/host-api.md docs/python.md docs/virtual-cameras.md \
        docs/windows.md docs/dotnet.md dotnet/UsbCam.cs dotnet/FirstImage.cs \
        licences/CLI11.txt licences/gcc.txt licences/mingw-w64.txt licences/libusb-1.0.txt \
        licences/libusb-1.0-source.txt |
        sed "s|^|$2/|" | sort)
    actual=$(unzip -Z1 "$1" | sort)
    if [ "$actual" != "$expected" ]; then
        echo "windows.sh: $1 does not hold what it must (< expected, > found):" >&2
        diff <(echo "$expected") <(echo "$actual") >&2 || true
        return 1
    fi
    if [ "$(unzip -Z1 "$1" | head -n 1)" != "$2/README.txt" ]; then
        echo "windows.sh: $1 does not begin with README.txt" >&2
        return 1
    fi
    unzip -tq "$1" >/dev/null
    if ! unzip -p "$1" "$2/licences/libusb-1.0.txt" | grep -q "Version 2.1, February 1999"; then
        echo "windows.sh: $1: licences/libusb-1.0.txt is not the LGPL 2.1" >&2
        return 1
    fi
    echo "windows.sh: $1 holds the $(echo "$actual" | wc -l) files it must, README.txt first"
}

# check_unpacked <zip> <name> <build dir>: unpacked into a fresh folder, with nothing else,
# usbcam.exe runs (help, a scan of virtual cameras) and the MSVC-ABI client runs against the
# shipped libusb-1.0.dll, under Wine of the build's bitness.
check_unpacked() {
    local zip=$1 name=$2 build=$3 tmp out rc=0
    tmp=$(mktemp -d)
    unzip -q "$zip" -d "$tmp"
    cp "$build/bin/win_msvc_client.exe" "$tmp/$name/"
    export WINEPREFIX="$PWD/$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
    wineserver -p </dev/null >/dev/null 2>&1
    wine wineboot -i </dev/null >/dev/null 2>&1
    (
        cd "$tmp/$name"
        if ! wine usbcam.exe --help </dev/null >/dev/null; then
            echo "windows.sh: unpacked $name: usbcam.exe --help failed" >&2
            exit 1
        fi
        out=$(wine usbcam.exe --virtual 3 scan </dev/null)
        if ! grep -q "^3 cameras found" <<<"$out"; then
            echo "windows.sh: unpacked $name: usbcam.exe --virtual 3 scan said: $out" >&2
            exit 1
        fi
        if ! wine win_msvc_client.exe </dev/null >/dev/null; then
            echo "windows.sh: unpacked $name: the MSVC-ABI client failed" >&2
            exit 1
        fi
    ) || rc=1
    wineserver -k </dev/null >/dev/null 2>&1 || true
    unset WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
    rm -rf "$tmp"
    [ "$rc" -eq 0 ] || return 1
    echo "windows.sh: $name runs as unpacked (usbcam.exe --help, --virtual 3 scan, the MSVC-ABI client)"
}

# check_signing <build dir>: usb_cam.dll and usbcam.exe take an Authenticode signature
# (scripts/sign-windows.sh, here with a throw-away certificate made for this run and deleted
# after it) that osslsigncode verifies against that certificate; a signed file changed by two
# bytes fails the check, as an unsigned one does; the signed usbcam.exe still runs.
check_signing() {
    local build=$1 tmp file out
    tmp=$(mktemp -d)
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 1 \
        -subj "/CN=usb_cam CI throw-away code signing" -addext "extendedKeyUsage=codeSigning" \
        -addext "keyUsage=critical,digitalSignature" 2>/dev/null
    cp "$build/dist/usb_cam.dll" "$build/dist/usbcam.exe" "$tmp/"
    scripts/sign-windows.sh "$tmp/cert.pem" "$tmp/key.pem" -- "$tmp/usb_cam.dll" "$tmp/usbcam.exe" \
        >/dev/null
    for file in usb_cam.dll usbcam.exe; do
        if ! osslsigncode verify -CAfile "$tmp/cert.pem" -in "$tmp/$file" >/dev/null 2>&1; then
            echo "windows.sh: the signature of $file does not verify" >&2
            return 1
        fi
    done
    if osslsigncode verify -CAfile "$tmp/cert.pem" -in "$build/dist/usb_cam.dll" >/dev/null 2>&1; then
        echo "windows.sh: an unsigned usb_cam.dll verifies: the check checks nothing" >&2
        return 1
    fi
    cp "$tmp/usb_cam.dll" "$tmp/changed.dll"
    printf '\x55\xaa' | dd of="$tmp/changed.dll" bs=1 seek=4096 conv=notrunc 2>/dev/null
    if osslsigncode verify -CAfile "$tmp/cert.pem" -in "$tmp/changed.dll" >/dev/null 2>&1; then
        echo "windows.sh: a changed signed usb_cam.dll still verifies" >&2
        return 1
    fi
    export WINEPREFIX="$PWD/$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
    wineserver -p </dev/null >/dev/null 2>&1
    wine wineboot -i </dev/null >/dev/null 2>&1
    out=$(cd "$tmp" && wine usbcam.exe --virtual 3 scan </dev/null 2>&1) || true
    wineserver -k </dev/null >/dev/null 2>&1 || true
    unset WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
    rm -rf "$tmp"
    if ! grep -q "^3 cameras found" <<<"$out"; then
        echo "windows.sh: the signed usbcam.exe did not run: $out" >&2
        return 1
    fi
    echo "windows.sh: usb_cam.dll and usbcam.exe sign and verify (throw-away certificate)"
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
check_unpacked "build-win/usb_cam-$version-win32.zip" "usb_cam-$version-win32" build-win
check_signing build-win

# Reproducible: a second clean build elsewhere from the same commit gives the same bytes, but
# for the PDB files, which name the object files by their path in the build tree (the binaries
# name their PDB by GUID, and those agree): every other file of dist/ and of the archive (its
# size, CRC and time) is the same.
rm -rf build-win-repro
configure build-win-repro cmake/toolchain-i686-mingw.cmake "$libusb32"
cmake --build build-win-repro -j"$jobs" --target dist >/dev/null
diff -r -x '*.pdb' build-win/dist build-win-repro/dist
zip_members() { unzip -v "$1" | awk '$8 ~ /\// && $8 !~ /\.pdb$/ {print $1, $5, $6, $7, $8}'; }
diff <(zip_members "build-win/usb_cam-$version-win32.zip") \
    <(zip_members "build-win-repro/usb_cam-$version-win32.zip")
diff <(unzip -Z1 "build-win/usb_cam-$version-win32.zip") \
    <(unzip -Z1 "build-win-repro/usb_cam-$version-win32.zip")
echo "windows.sh: two clean builds give identical dist/ files and archive members (PDBs aside)"
rm -rf build-win-repro

# 64-bit.
configure build-win64 cmake/toolchain-x86_64-mingw.cmake "$libusb64"
cmake --build build-win64 -j"$jobs"
ctest --test-dir build-win64 --output-on-failure -j"$jobs"
cmake --build build-win64 --target dist
check_listing "build-win64/usb_cam-$version-win64.zip" "usb_cam-$version-win64"
check_unpacked "build-win64/usb_cam-$version-win64.zip" "usb_cam-$version-win64" build-win64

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
