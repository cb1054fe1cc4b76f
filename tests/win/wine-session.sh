#!/bin/sh
# Starts (start) or ends (stop) the Wine session the Windows suites run in, in $WINEPREFIX.
# A persistent wineserver and an initialised prefix make each test program start in a fraction
# of a second; every Wine process started here gets /dev/null for its standard streams, because
# Wine's background processes would otherwise keep ctest's output pipes open and stall it.
set -eu
: "${WINEPREFIX:?WINEPREFIX must be set}"
case "${1:-}" in
start)
    mkdir -p "$WINEPREFIX"
    wineserver -p </dev/null >/dev/null 2>&1
    "${WINE:-wine}" wineboot -i </dev/null >/dev/null 2>&1
    ;;
stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
*)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
