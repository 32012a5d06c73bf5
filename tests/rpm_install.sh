#!/bin/sh
# Builds the RPM in TREE and installs it into ROOT with Debian's rpm, the way
# rpm installs it on a system of the Red Hat family, so that the RPM suites
# check and run the files as installed. ROOT holds no glibc package, hence
# --nodeps: the RPM suite checks the dependencies from the package itself.
# Without TREE there is nothing to install; the suites then report
# themselves skipped.
#   rpm_install.sh TREE ROOT
set -eu
tree=$1
root=$2
rm -rf "$root" "$root.rpm"
if [ ! -f "$tree/CMakeCache.txt" ]; then
    echo "no tree at $tree: nothing to install"
    exit 0
fi
mkdir -p "$root.rpm" "$root"
if ! (cd "$tree" && cpack -G RPM -B "$root.rpm") >"$root.rpm/cpack.log" 2>&1; then
    echo "rpm_install.sh: cpack failed in $tree:" >&2
    cat "$root.rpm/cpack.log" >&2
    exit 1
fi
set -- "$root.rpm"/sordvane-*.rpm
# rpm refuses another machine's package unless told: the aarch64 one runs
# here under qemu-aarch64.
[ "$(rpm -qp --queryformat '%{ARCH}' "$1")" = "$(uname -m)" ] || set -- --ignorearch "$1"
# Where the Red Hat family keeps the database; Debian's rpm keeps its own
# in root's home.
rpm --root "$root" --dbpath /var/lib/rpm --initdb
rpm --root "$root" --dbpath /var/lib/rpm --install --nodeps "$@"
