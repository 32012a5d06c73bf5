#!/bin/sh
# Builds the arm64 package in the linux-arm64 tree and unpacks it into ROOT,
# so that the arm64 suites run the binary exactly as it ships. Without that
# tree there is nothing to unpack; the suites then report themselves skipped.
#   arm64_unpack.sh ARM64_TREE ROOT
set -eu
tree=$1
root=$2
rm -rf "$root" "$root.deb"
if [ ! -f "$tree/CMakeCache.txt" ]; then
    echo "no arm64 tree at $tree: nothing to unpack"
    exit 0
fi
mkdir -p "$root.deb"
if ! (cd "$tree" && cpack -G DEB -B "$root.deb") >"$root.deb/cpack.log" 2>&1; then
    echo "arm64_unpack.sh: cpack failed in $tree:" >&2
    cat "$root.deb/cpack.log" >&2
    exit 1
fi
dpkg-deb --extract "$root.deb"/sordvane_*_arm64.deb "$root"
