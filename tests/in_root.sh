#!/bin/sh
# Runs a static build's binary in a root of its own, as cli_test's and
# netns_test.py's runner: EXE's folder, which holds nothing but EXE, becomes
# the root, so the binary finds no loader, library or file of this system's.
# With SORDVANE_TEST_ROOT set, that root instead (a minimal Debian 11), with
# EXE's folder bound at /mnt, in a mount namespace of the run's own. Either
# way the root gets no resolv.conf naming a DNS server, so a name the run
# looks up goes, at most, to a server on 127.0.0.1. Needs root.
#   in_root.sh EXE [ARG...]
#   in_root.sh --version    whether it can run here: status 0 if so
set -eu
root=${SORDVANE_TEST_ROOT:-}
if [ "${1:-}" = --version ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "in_root.sh: needs root for chroot" >&2
        exit 1
    fi
    if [ -n "$root" ] && [ ! -d "$root/mnt" ]; then
        echo "in_root.sh: no root at $root (script/test makes it)" >&2
        exit 1
    fi
    echo "in_root.sh: runs EXE in ${root:-a root of its own folder}"
    exit 0
fi
exe=$1
shift
folder=$(cd "$(dirname "$exe")" && pwd)
name=$(basename "$exe")
if [ -z "$root" ]; then
    exec chroot "$folder" "/$name" "$@"
fi
# shellcheck disable=SC2016 # the inner shell expands them, from its own arguments
exec unshare --mount --propagation private sh -c '
    folder=$1 root=$2 name=$3
    shift 3
    mount --bind "$folder" "$root/mnt"
    [ ! -e "$root/etc/resolv.conf" ] || mount --bind /dev/null "$root/etc/resolv.conf"
    exec chroot "$root" "/mnt/$name" "$@"' sh "$folder" "$root" "$name" "$@"
