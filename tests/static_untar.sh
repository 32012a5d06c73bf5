#!/bin/sh
# Packs the tarball of a static target from its build tree as script/package
# does, into OUT, and takes the binary out of it alone into OUT/root, so that
# the suites run the binary as it ships in a root that holds nothing else;
# the tree's probe tests, where it built them, go alone into OUT/probe-root.
# Without TREE there is nothing to pack; the suites then report themselves
# skipped.
#   static_untar.sh SOURCE TARGET TREE OUT
set -eu
source=$1
target=$2
tree=$3
out=$4
tarball=$(python3 "$source/packaging/release.py" artifact "$target" -static.tar.gz)
rm -rf "$out"
if [ ! -f "$tree/sordvane" ]; then
    echo "no build at $tree: nothing to pack"
    exit 0
fi
mkdir -p "$out/root"
SOURCE_DATE_EPOCH=1765584000 "$source/packaging/linux/static_tarball.sh" "$tree" "$out/$tarball"
tar --extract --gzip --file "$out/$tarball" --directory "$out/root" --strip-components 1 \
    "$(basename "$tarball" .tar.gz)/sordvane"
if [ -f "$tree/tests/probe_test" ]; then
    mkdir -p "$out/probe-root"
    cp "$tree/tests/probe_test" "$out/probe-root/"
fi
