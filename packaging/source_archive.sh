#!/bin/sh
# Writes OUT, the source archive of COMMIT: its tracked files under
# sordvane-VERSION/, and packaging/commit.cmake, which gives a build from the
# unpacked archive what it would otherwise ask git for (packaging/manual.cmake
# and packaging/linux/fixed_dates.cmake read it). Every member is dated by the
# commit and gzip stores no name or time, so one commit always gives the same
# bytes with the same git and gzip. Run from the repository.
#   source_archive.sh COMMIT VERSION OUT
set -eu
commit=$(git rev-parse --verify "$1^{commit}")
version=$2
out=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/sordvane-source-XXXXXX")
trap 'rm -rf "$work"' EXIT
cat >"$work/commit.cmake" <<TXT
# What the build of this source archive would ask git for; made by
# packaging/source_archive.sh, found only in the archive.
set(sordvane_commit $commit)
set(sordvane_commit_epoch $(git log -1 --format=%ct "$commit"))
set(sordvane_manual_epoch $(git log -1 --format=%ct "$commit" -- docs/sordvane.1))
TXT
chmod 644 "$work/commit.cmake"
# --add-file puts the file under the --prefix given before it; the user's
# own tar.umask would otherwise decide the members' modes.
git -c tar.umask=022 archive --format=tar \
    --prefix="sordvane-$version/packaging/" --add-file="$work/commit.cmake" \
    --prefix="sordvane-$version/" "$commit" | gzip -9 -n >"$out"
