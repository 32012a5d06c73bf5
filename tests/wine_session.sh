#!/bin/sh
# Starts or stops the Wine server that a Windows suite shares, in the prefix
# named by WINEPREFIX. A persistent server keeps each run's output pipe from
# staying open until a server it spawned itself exits, seconds later; the
# server must hold none of ctest's pipes either, so its output goes to a log
# in the prefix, shown when a step fails. The prefix is kept from an earlier
# run.
#   wine_session.sh start WINESERVER WINE | stop WINESERVER
set -eu
log=
fail() {
    echo "wine_session.sh: $1 failed:" >&2
    cat "$log" >&2
    exit 1
}
case "${1:-}" in
start)
    # Without emulation a 32-bit loader cannot start; the suite that needs
    # it reports itself skipped, so there is nothing to prepare.
    if ! "$3" --version >/dev/null 2>&1; then
        echo "$3 does not run on this machine: nothing to prepare"
        exit 0
    fi
    # A server left over from an interrupted run would refuse a second one.
    "$2" -k </dev/null >/dev/null 2>&1 || true
    "$2" -w </dev/null >/dev/null 2>&1
    mkdir -p "$WINEPREFIX"
    log=$WINEPREFIX/session.log
    : >"$log"
    "$2" -p </dev/null >>"$log" 2>&1 || fail "$2 -p"
    "$3" wineboot --init </dev/null >>"$log" 2>&1 || fail "$3 wineboot --init"
    ;;
stop)
    "$2" -k </dev/null >/dev/null 2>&1 || true
    ;;
*)
    echo "usage: wine_session.sh start WINESERVER WINE | stop WINESERVER" >&2
    exit 2
    ;;
esac
