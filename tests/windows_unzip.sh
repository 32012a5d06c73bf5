#!/bin/sh
# Packs the zip of a Windows target from its build tree as script/package
# does, and unpacks it into OUT, so that the Windows suites run the exe as it
# ships: the zip's one folder becomes OUT/shipped.
#   windows_unzip.sh SOURCE TARGET TREE OUT
set -eu
source=$1
target=$2
tree=$3
out=$4
zip=$(python3 "$source/packaging/release.py" artifact "$target" .zip)
rm -rf "$out"
mkdir -p "$out/unpacked"
if ! cmake --install "$tree" --prefix "$out/tree" >"$out/install.log" 2>&1; then
    cat "$out/install.log" >&2
    exit 1
fi
SOURCE_DATE_EPOCH=1765584000 python3 "$source/packaging/windows/zip.py" "$out/tree" "$out/$zip"
python3 -m zipfile -e "$out/$zip" "$out/unpacked"
mv "$out/unpacked/$(basename "$zip" .zip)" "$out/shipped"
