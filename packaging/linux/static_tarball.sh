#!/bin/sh
# Writes OUT, the download of a static build: the binary, the manual as it
# ships, LICENSE (sordvane's, then the copyright file of the musl package
# whose libc.a the binary carries, whose licence asks that its notice go
# with every copy), a short README, and in monitoring/ the files the
# packages install in /usr/share/sordvane, in a folder named after OUT
# (sordvane-VERSION-linux-ARCH-static/). Members are sorted by name, dated
# SOURCE_DATE_EPOCH, owned by 0, with fixed modes, and gzip stores no name
# or time, so that one tree always gives the same bytes.
#   static_tarball.sh TREE OUT
# TREE is a built static preset's tree (build/linux-*-static). Run from the
# repository.
set -eu
if [ $# -ne 2 ] || [ ! -f "$1/sordvane" ] || [ ! -f "$1/docs/sordvane.1" ]; then
    echo "usage: static_tarball.sh TREE OUT (TREE a built static preset's tree)" >&2
    exit 2
fi
: "${SOURCE_DATE_EPOCH:?dates the members}"
tree=$1
out=$2
folder=$(basename "$out" .tar.gz)
# sordvane-VERSION-linux-ARCH-static
version=${folder#sordvane-}
version=${version%%-linux-*}
arch=${folder#sordvane-"$version"-linux-}
arch=${arch%-static}
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/sordvane-static-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -m 0755 "$work/$folder"
install -m 0755 "$tree/sordvane" "$work/$folder/sordvane"
install -m 0644 "$tree/docs/sordvane.1" "$work/$folder/sordvane.1"
{
    cat "$top/LICENSE"
    printf '\n\nThe binary also holds musl, the C library, as Debian packages it:\n\n'
    cat /usr/share/doc/musl-dev/copyright
} >"$work/$folder/LICENSE"
chmod 0644 "$work/$folder/LICENSE"
# The tree's own install lays the monitoring files out, modes and all, as
# the packages carry them.
cmake --install "$tree" --prefix "$work/install" >/dev/null
cp -R --preserve=mode "$work/install/share/sordvane" "$work/$folder/monitoring"
sed -e "s/@VERSION@/$version/g" -e "s/@ARCH@/$arch/g" "$top/packaging/linux/static-README" \
    >"$work/$folder/README"
chmod 0644 "$work/$folder/README"
# ustar: no pax headers, which would carry access and change times.
tar --create --format=ustar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 \
    --numeric-owner --directory "$work" "$folder" | gzip -9 -n >"$out"
