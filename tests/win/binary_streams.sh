#!/bin/sh
# usbcam.exe's binary streams on standard output arrive byte for byte, as the same data written to
# a file (a stream left in text mode gains a "\r" before every "\n" byte): one live-view frame
# with `-o -`, two BMP frames with `--stdout`, a camera's log with `log -`. The virtual cameras
# give the same first frame each time.
#   binary_streams.sh <usbcam.exe>     (in a scratch folder; $WINE runs it)
set -eu
exe=$1
run() { "${WINE:-wine}" "$exe" --virtual 3 "$@" </dev/null; }
fail() { echo "binary_streams: $*" >&2; exit 1; }
# The size a BMP's header gives (bytes 2 to 5, little-endian).
bmp_size() { od -An -tu4 -j2 -N4 "$1" | tr -d ' '; }

rm -f frame.bmp second.bmp stdout.bmp stream.bin log.txt stdout.log
run liveview 1 -o frame.bmp >/dev/null
run liveview 1 -o - >stdout.bmp 2>/dev/null
size=$(bmp_size frame.bmp)
[ "$(wc -c <frame.bmp)" -eq "$size" ] || fail "frame.bmp holds $(wc -c <frame.bmp) bytes, its header says $size"
# A BMP of this size has "\n" bytes to be mangled; else the comparisons below could not fail.
[ "$(tr -dc '\n' <frame.bmp | wc -c)" -gt 0 ] || fail "frame.bmp has no newline byte to test with"
cmp frame.bmp stdout.bmp || fail "liveview -o - wrote $(wc -c <stdout.bmp) bytes, not the $size of the frame"

run liveview 1 --stdout --format bmp --frames 2 >stream.bin 2>/dev/null
[ "$(wc -c <stream.bin)" -eq $((2 * size)) ] ||
    fail "--stdout --format bmp --frames 2 wrote $(wc -c <stream.bin) bytes, not $((2 * size))"
head -c "$size" stream.bin | cmp - frame.bmp || fail "the first streamed frame differs from the file"
tail -c "$size" stream.bin >second.bmp
[ "$(head -c 2 second.bmp)" = BM ] && [ "$(bmp_size second.bmp)" -eq "$size" ] ||
    fail "the second streamed frame does not start where the first one ends"

run log 1 log.txt >/dev/null
run log 1 - >stdout.log
[ "$(tr -dc '\n' <log.txt | wc -c)" -gt 0 ] || fail "the camera's log has no line to test with"
cmp log.txt stdout.log || fail "log - wrote $(wc -c <stdout.log) bytes, not the $(wc -c <log.txt) of the log"
echo "binary_streams: frame ($size bytes, $(md5sum <frame.bmp | cut -c1-32)), stream and log byte-exact"
