#!/usr/bin/env bash
# Signs Windows binaries in place with Authenticode (osslsigncode, Debian package osslsigncode):
#   scripts/sign-windows.sh CERT KEY [TIMESTAMP_URL] -- FILE...
# CERT and KEY are PEM files (the certificate chain, the private key). The release's certificate
# and key are kept outside the repository and handed in by whoever signs a release; CI signs
# copies with a throw-away certificate it makes itself (.ci/windows.sh). With TIMESTAMP_URL the
# signature is countersigned by that time-stamping service, so it stays valid after the
# certificate expires. Each FILE is replaced by its signed copy (SHA-256 digest).
set -euo pipefail
if [ $# -lt 4 ]; then
    echo "usage: $0 CERT KEY [TIMESTAMP_URL] -- FILE..." >&2
    exit 2
fi
cert=$1 key=$2
shift 2
timestamp=()
if [ "$1" != -- ]; then
    timestamp=(-ts "$1")
    shift
fi
[ "$1" = -- ] || { echo "$0: expected -- before the files" >&2; exit 2; }
shift
for file in "$@"; do
    osslsigncode sign -certs "$cert" -key "$key" -h sha256 -n "usb_cam" "${timestamp[@]}" \
        -in "$file" -out "$file.signed" >/dev/null
    mv "$file.signed" "$file"
    echo "signed $file"
done
