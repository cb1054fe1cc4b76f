#!/usr/bin/env bash
# Installs what building and testing usb_cam needs on Debian (run as root). ffmpeg is for the
# tests alone (ffprobe reads the streams usbcam writes).
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
    echo "run as root (it installs Debian packages)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# Packages are configured non-interactively, so debconf's preconfiguration hook has nothing to ask;
# dropping it keeps a minimal system (no apt-utils) from printing "debconf: delaying package
# configuration, since apt-utils is not installed".
apt-get update -qq
apt-get -c <(echo '#clear DPkg::Pre-Install-Pkgs;') install -y -qq --no-install-recommends \
    build-essential cmake ninja-build pkg-config git ca-certificates python3 \
    libusb-1.0-0-dev umockdev libumockdev-dev \
    libgtest-dev libgmock-dev googletest libbenchmark-dev \
    libcli11-dev libjpeg-dev libyuv-dev nlohmann-json3-dev libpng-dev libturbojpeg0-dev \
    mosquitto mosquitto-clients libmosquitto-dev python3-paho-mqtt iproute2 nftables openssl \
    libcpp-httplib-dev chromium nodejs curl \
    ffmpeg \
    clang clang-format valgrind libclang-rt-14-dev \
    python3-pytest python3-numpy python3-pil python3-venv python3-pip python3-setuptools \
    python3-wheel \
    mono-mcs mono-runtime \
    lintian debootstrap dpkg-dev file gzip >/dev/null
# npm for the dashboard's browser test (tests/browser); a Node.js from elsewhere brings its own.
command -v npm >/dev/null || apt-get -c <(echo '#clear DPkg::Pre-Install-Pkgs;') install -y -qq \
    --no-install-recommends npm >/dev/null
