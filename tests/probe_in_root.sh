#!/bin/sh
# Runs a static tree's probe tests in a root that holds nothing but them
# (in_root.sh), where another processor's run under the emulator that the
# binfmt_misc entry BINFMT starts. Skipped with its reason where the tree
# was built without them (SORDVANE_TESTS off), the entry is missing or this
# is not root; with SORDVANE_REQUIRE_ALL, failed instead.
#   probe_in_root.sh EXE [BINFMT]
set -eu
exe=$1
entry=${2:-}
cannot_run() {
    case $(echo "${SORDVANE_REQUIRE_ALL:-}" | tr '[:lower:]' '[:upper:]') in
    1 | ON | TRUE | YES) echo "FAIL: $1"; exit 1 ;;
    esac
    echo "SKIPPED: $1"
    exit 77
}
[ -x "$exe" ] || cannot_run "no probe tests at $exe: build the static tree with -DSORDVANE_TESTS=ON"
if [ -n "$entry" ] && ! head -n 1 "/proc/sys/fs/binfmt_misc/$entry" 2>/dev/null | grep -qx enabled; then
    cannot_run "binfmt_misc has no $entry entry enabled (script/test registers it)"
fi
"$(dirname "$0")/in_root.sh" --version >/dev/null 2>&1 || cannot_run "in_root.sh needs root for chroot"
exec "$(dirname "$0")/in_root.sh" "$exe"
