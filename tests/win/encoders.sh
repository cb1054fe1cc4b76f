#!/bin/sh
# usbcam.exe's PNG and JPEG, encoded through the Windows Imaging Component: a live-view frame
# saved as .png is a 320x240 PNG with exactly the BMP frame's pixels, a mosaic of three cameras a
# PNG of the mosaic's size, and the default --stdout stream two 320x240 JPEG frames close to the
# BMP frame (PSNR over 30 dB: swapped colour channels or a garbled frame fall far below). The
# virtual cameras give the same first frame each time. `file` judges type and size; ffmpeg (when
# installed) the pixels.
#   encoders.sh <usbcam.exe>     (in a scratch folder; $WINE runs it)
set -eu
exe=$1
run() { "${WINE:-wine}" "$exe" --virtual 3 "$@" </dev/null; }
fail() { echo "encoders: $*" >&2; exit 1; }
rm -f enc.bmp enc.png mosaic.png stream.mjpg

run liveview 1 -o enc.bmp >/dev/null
run liveview 1 -o enc.png >/dev/null
run liveview 1,2,3 -o mosaic.png >/dev/null
run liveview 1 --stdout --frames 2 >stream.mjpg 2>/dev/null
file enc.png | grep -q "PNG image data, 320 x 240, 8-bit/color RGB" || fail "enc.png: $(file -b enc.png)"
file mosaic.png | grep -q "PNG image data, 716 x 492" || fail "mosaic.png: $(file -b mosaic.png)"
file stream.mjpg | grep -q "JPEG image data.* 320x240" || fail "stream.mjpg: $(file -b stream.mjpg)"
# Two frames: two start-of-image markers.
[ "$(od -An -v -tx1 stream.mjpg | tr -s ' \n' '  ' | grep -o 'ff d8 ff' | wc -l)" -eq 2 ] ||
    fail "stream.mjpg does not hold two JPEG frames"

if command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null; then
    pixels() { ffmpeg -v error -i "$1" -frames:v 1 -f rawvideo -pix_fmt rgb24 - | md5sum | cut -c1-32; }
    [ "$(pixels enc.png)" = "$(pixels enc.bmp)" ] || fail "enc.png's pixels differ from the BMP frame's"
    frames=$(ffprobe -v error -f mjpeg -count_frames -show_entries stream=codec_name,width,height,nb_read_frames \
        -of csv=p=0 stream.mjpg)
    [ "$frames" = "mjpeg,320,240,2" ] || fail "ffprobe reads the stream as $frames"
    psnr=$(ffmpeg -nostdin -f mjpeg -i stream.mjpg -i enc.bmp -frames:v 1 -lavfi "[0:v][1:v]psnr" \
        -f null - 2>&1 | sed -n 's/.*average:\([0-9.]*\).*/\1/p')
    [ -n "$psnr" ] && awk "BEGIN { exit !($psnr > 30) }" ||
        fail "the first JPEG frame is $psnr dB from the BMP frame"
    echo "encoders: PNG pixel-exact, mosaic PNG 716x492, MJPEG 2 frames at $psnr dB"
else
    echo "encoders: PNG, mosaic PNG and MJPEG stream by type and size (no ffmpeg for the pixels)"
fi
