#!/bin/sh
# Starts or stops the Wine server that the Windows checks share. A persistent
# server keeps each run's output pipe from staying open until a server it
# spawned itself exits, seconds later. WINEPREFIX comes from the caller.
#   wine_session.sh start WINESERVER WINE64 | stop WINESERVER
set -eu
case "${1:-}" in
start)
    mkdir -p "$WINEPREFIX"
    # A server left over from an interrupted run would refuse a second one.
    "$2" -k </dev/null >/dev/null 2>&1 || true
    "$2" -w </dev/null >/dev/null 2>&1
    "$2" -p </dev/null >/dev/null 2>&1
    "$3" wineboot --init </dev/null >/dev/null 2>&1
    ;;
stop)
    "$2" -k </dev/null >/dev/null 2>&1 || true
    ;;
*)
    echo "usage: wine_session.sh start WINESERVER WINE64 | stop WINESERVER" >&2
    exit 2
    ;;
esac
