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
zip=$(python3 "$source/packaging/release.py" targets |
          awk -v target="$target" '$1 == target { for (i = 3; i <= NF; i++) if ($i ~ /\.zip$/) print $i }')
if [ -z "$zip" ]; then
    echo "windows_unzip.sh: packaging/targets lists no zip for $target" >&2
    exit 1
fi
rm -rf "$out"
mkdir -p "$out/unpacked"
if ! cmake --install "$tree" --prefix "$out/tree" >"$out/install.log" 2>&1; then
    cat "$out/install.log" >&2
    exit 1
fi
SOURCE_DATE_EPOCH=1765584000 python3 "$source/packaging/windows/zip.py" "$out/tree" "$out/$zip"
python3 -m zipfile -e "$out/$zip" "$out/unpacked"
mv "$out/unpacked/$(basename "$zip" .zip)" "$out/shipped"
