#!/usr/bin/env bash
# A fresh minimal Debian root to try things in as a newcomer's machine would run them (run as root).
#   scripts/fresh-root.sh make DIR         extract a pristine bookworm minbase root into DIR (new or empty)
#   scripts/fresh-root.sh run DIR CMD...   run CMD inside DIR (chroot) with /proc, /sys, /dev, /dev/pts
#                                          and /dev/shm bound in; exits with CMD's status
#   scripts/fresh-root.sh clean DIR        remove DIR (refuses while anything is still mounted in it)
#   scripts/fresh-root.sh tarball          print the cached pristine tarball's path (building it if absent)
#
# The pristine root comes from `debootstrap --variant=minbase` against the Debian mirror this machine's
# apt is configured with (FRESH_ROOT_MIRROR overrides it). It is built once and kept as a tarball in
# FRESH_ROOT_CACHE (default $XDG_CACHE_HOME/usb_cam/fresh-root, else /var/cache/usb_cam/fresh-root),
# named by suite, variant, architecture and mirror, and rebuilt when older than FRESH_ROOT_MAX_AGE_DAYS
# (default 7). Nothing run inside ever touches the tarball: every `make` extracts a new copy, and
# adds the machine's local trust anchors (/usr/local/share/ca-certificates; FRESH_ROOT_HOST_CA=0
# leaves them out), which the root's ca-certificates takes into its bundle when installed.
#
# `run` works in a mount namespace and a PID namespace of its own: the binds are undone by a trap on
# exit (and vanish with the namespace even if the trap cannot run), and every process CMD leaves
# behind ends when CMD does. A Ctrl-C or a signal to the process group reaches CMD as usual; `run`
# itself (unshare) waits through SIGINT and SIGTERM, and a SIGKILL of it ends everything inside.
# The host's /etc/resolv.conf is copied in so apt reaches the mirror.
set -euo pipefail

suite=${FRESH_ROOT_SUITE:-bookworm}
variant=minbase
self=$(readlink -f "$0")

die() {
    echo "fresh-root: $*" >&2
    exit 2
}

[ "$(id -u)" -eq 0 ] || die "run as root (debootstrap, chroot and bind mounts need it)"

# The first Debian archive apt is configured with for the main suite (deb822 or one-line sources).
configured_mirror() {
    local f uri
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        uri=$(awk '/^URIs:/ { u = $2 } /^Suites:/ && u != "" && $0 ~ /(^|[ \t])'"$suite"'([ \t]|$)/ { print u; exit }' "$f")
        [ -n "$uri" ] && { echo "$uri"; return; }
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        uri=$(awk '$1 == "deb" && $0 ~ /[ \t]'"$suite"'[ \t]/ { for (i = 2; i <= NF; ++i) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' "$f")
        [ -n "$uri" ] && { echo "$uri"; return; }
    done
    echo http://deb.debian.org/debian
}

cache_dir() {
    if [ -n "${FRESH_ROOT_CACHE:-}" ]; then
        echo "$FRESH_ROOT_CACHE"
    elif [ -n "${XDG_CACHE_HOME:-}" ]; then
        echo "$XDG_CACHE_HOME/usb_cam/fresh-root"
    else
        echo /var/cache/usb_cam/fresh-root
    fi
}

# Builds the pristine tarball if it is absent or too old; prints its path. A lock keeps two runs
# from building it at once; the tarball appears under its name only when complete.
tarball() {
    local mirror arch dir key file max_age work
    mirror=${FRESH_ROOT_MIRROR:-$(configured_mirror)}
    arch=$(dpkg --print-architecture)
    dir=$(cache_dir)
    mkdir -p "$dir"
    key=$(printf '%s %s %s %s' "$suite" "$variant" "$arch" "$mirror" | sha256sum | cut -c1-12)
    file=$dir/$suite-$variant-$arch-$key.tar
    max_age=${FRESH_ROOT_MAX_AGE_DAYS:-7}
    exec 9>"$file.lock"
    flock 9
    if [ -f "$file" ] && [ -z "$(find "$file" -mtime +"$max_age")" ]; then
        echo "$file"
        return
    fi
    work=$(mktemp -d "$dir/build.XXXXXX")
    echo "fresh-root: debootstrap --variant=$variant $suite from $mirror" >&2
    if ! debootstrap --variant="$variant" "$suite" "$work/root" "$mirror" >"$work/log" 2>&1; then
        tail -n 30 "$work/log" >&2
        rm -rf "$work"
        die "debootstrap failed"
    fi
    rm -rf "$work/root/var/cache/apt/archives/"*.deb
    tar -C "$work/root" --numeric-owner -cf "$work/root.tar" .
    mv "$work/root.tar" "$file"
    rm -rf "$work"
    echo "$file"
}

make_root() {
    local dest=$1 file
    [ ! -e "$dest" ] || [ -z "$(ls -A "$dest")" ] || die "$dest exists and is not empty"
    file=$(tarball)
    mkdir -p "$dest"
    tar -C "$dest" --numeric-owner -xf "$file"
    # The machine's own trust anchors (a proxy of its network, say) go with it, as its mirror and
    # its resolver do: Debian's ca-certificates adds them to the root's bundle once installed.
    if [ "${FRESH_ROOT_HOST_CA:-1}" = 1 ] && [ -d /usr/local/share/ca-certificates ]; then
        mkdir -p "$dest/usr/local/share/ca-certificates"
        cp -R /usr/local/share/ca-certificates/. "$dest/usr/local/share/ca-certificates/"
    fi
}

# Inside the private namespaces (see the header): bind, copy resolv.conf, run, unbind.
run_inside() {
    local root=$1
    shift
    mounted=()
    undo() {
        local i
        for ((i = ${#mounted[@]} - 1; i >= 0; --i)); do
            umount -R "${mounted[i]}" 2>/dev/null || umount -R -l "${mounted[i]}" || true
        done
    }
    trap undo EXIT
    bind() {
        mkdir -p "$root$2"
        mount "${@:3}" "$1" "$root$2"
        mounted+=("$root$2")
    }
    # The root is a mount of its own, as / is on a machine: `ip netns exec` (the rig's test of
    # several hosts) remounts / and fails on a directory that is not a mount point.
    mount --bind "$root" "$root"
    mounted+=("$root")
    bind proc /proc -t proc
    bind /sys /sys --rbind
    mount --make-rslave "$root/sys"
    bind /dev /dev --bind
    bind devpts /dev/pts -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5
    if [ -e "$root/dev/ptmx" ] || [ -L "$root/dev/ptmx" ]; then
        mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
        mounted+=("$root/dev/ptmx")
    fi
    bind tmpfs /dev/shm -t tmpfs -o mode=1777
    cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    local rc=0
    chroot "$root" "$@" || rc=$?
    return "$rc"
}

mounts_under() {
    awk -v d="$1" '$2 == d || index($2, d "/") == 1 { print $2 }' /proc/self/mounts
}

case "${1:-}" in
make)
    [ $# -eq 2 ] || die "usage: $0 make DIR"
    make_root "$2"
    ;;
run)
    [ $# -ge 3 ] || die "usage: $0 run DIR CMD..."
    root=$(readlink -f "$2")
    [ -x "$root/bin/sh" ] || die "$root is not a root made by '$0 make'"
    shift 2
    exec unshare --mount --propagation private --pid --fork --kill-child "$self" __inside "$root" "$@"
    ;;
__inside)
    shift
    run_inside "$@"
    ;;
clean)
    [ $# -eq 2 ] || die "usage: $0 clean DIR"
    [ -e "$2" ] || exit 0
    root=$(readlink -f "$2")
    [ "$root" != / ] || die "refusing to remove /"
    if [ -n "$(mounts_under "$root")" ]; then
        mounts_under "$root" >&2
        die "$root still has mounts; not removing it"
    fi
    rm -rf --one-file-system "$root"
    ;;
tarball)
    tarball
    ;;
*)
    sed -n '2,7p' "$self" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
