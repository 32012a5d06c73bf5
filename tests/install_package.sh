#!/bin/sh
# Builds the package of KIND (deb or rpm) in TREE and installs it into ROOT,
# so that the suites check and run the files exactly as they ship: a .deb is
# unpacked, an .rpm is installed with Debian's rpm the way rpm installs it on
# a system of the Red Hat family. ROOT holds no glibc package, hence
# --nodeps: the RPM suite checks the dependencies from the package itself.
# Without TREE there is nothing to install; the suites then report
# themselves skipped.
#   install_package.sh deb|rpm TREE ROOT
set -eu
kind=$1
tree=$2
root=$3
rm -rf "$root" "$root.$kind"
if [ ! -f "$tree/CMakeCache.txt" ]; then
    echo "no tree at $tree: nothing to install"
    exit 0
fi
mkdir -p "$root.$kind" "$root"
generator=$(echo "$kind" | tr '[:lower:]' '[:upper:]')
if ! (cd "$tree" && cpack -G "$generator" -B "$root.$kind") >"$root.$kind/cpack.log" 2>&1; then
    echo "install_package.sh: cpack failed in $tree:" >&2
    cat "$root.$kind/cpack.log" >&2
    exit 1
fi
set -- "$root.$kind"/sordvane*."$kind"
if [ "$kind" = deb ]; then
    dpkg-deb --extract "$1" "$root"
    exit 0
fi
# rpm refuses another machine's package unless told: the aarch64 one runs
# here under qemu-aarch64.
[ "$(rpm -qp --queryformat '%{ARCH}' "$1")" = "$(uname -m)" ] || set -- --ignorearch "$1"
# Where the Red Hat family keeps the database; Debian's rpm keeps its own
# in root's home.
rpm --root "$root" --dbpath /var/lib/rpm --initdb
rpm --root "$root" --dbpath /var/lib/rpm --install --nodeps "$@"
