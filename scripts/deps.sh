#!/usr/bin/env bash
# Installs what building and testing usb_cam needs on Debian (run as root). ffmpeg is for the
# tests alone (ffprobe reads the streams usbcam writes).
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
    echo "run as root (it installs Debian packages)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
    build-essential cmake ninja-build pkg-config git ca-certificates python3 \
    libusb-1.0-0-dev umockdev libumockdev-dev \
    libgtest-dev libgmock-dev googletest libbenchmark-dev \
    libcli11-dev libjpeg-dev libyuv-dev nlohmann-json3-dev libpng-dev libturbojpeg0-dev \
    mosquitto libmosquitto-dev \
    ffmpeg \
    clang clang-format valgrind libclang-rt-14-dev \
    python3-pytest python3-numpy python3-pil python3-venv python3-setuptools python3-wheel >/dev/null
