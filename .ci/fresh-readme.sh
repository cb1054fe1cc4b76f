#!/usr/bin/env bash
# The README's two commands as a newcomer runs them (run as root): a fresh Debian bookworm minimal
# root (scripts/fresh-root.sh) with nothing but git added, the commit checked out here cloned into
# it, then `./scripts/demo.sh` and `./scripts/test.sh` exactly as written, each with an environment
# holding only PATH, HOME and LANG. Fails on any nonzero exit; the root is removed afterwards.
#   FRESH_README_KEEP=1   keep the root (its path is printed) for a look after a failure
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
fresh=$repo/scripts/fresh-root.sh

work=$(mktemp -d "${FRESH_README_DIR:-/var/tmp}/usb_cam-readme.XXXXXX")
root=$work/root
finish() {
    local rc=$?
    if [ "${FRESH_README_KEEP:-0}" = 1 ]; then
        echo "fresh-readme: root kept in $root" >&2
    else
        "$fresh" clean "$root" || rc=1
        rmdir "$work" 2>/dev/null || true
    fi
    exit "$rc"
}
trap finish EXIT

clean_env=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
    LANG=C.UTF-8)
in_root() {
    "$fresh" run "$root" "${clean_env[@]}" "$@"
}
timed() {
    local what=$1 start=$SECONDS
    shift
    echo "== fresh root: $what"
    "$@"
    echo "== fresh root: $what: exit 0 after $((SECONDS - start)) s"
}

if ! command -v debootstrap >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=900 \
        --no-install-recommends debootstrap >/dev/null
fi
"$fresh" make "$root"
timed "install git" in_root bash -c 'apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get -c <(echo "#clear DPkg::Pre-Install-Pkgs;") \
        install -y -qq --no-install-recommends git >/dev/null'
# The commit, as a bundle the root's own git clones.
git bundle create -q "$root/tmp/usb_cam.bundle" HEAD
timed "git clone" in_root git -c advice.detachedHead=false clone -q /tmp/usb_cam.bundle /root/usb_cam
rm -f "$root/tmp/usb_cam.bundle"
[ "$(in_root git -C /root/usb_cam rev-parse HEAD)" = "$(git rev-parse HEAD)" ]

timed ./scripts/demo.sh in_root sh -c 'cd /root/usb_cam && ./scripts/demo.sh'
timed ./scripts/test.sh in_root sh -c 'cd /root/usb_cam && ./scripts/test.sh'
