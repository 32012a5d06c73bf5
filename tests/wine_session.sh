#!/bin/sh
# Starts or stops the Wine server that the Windows checks share. A persistent
# server keeps each run's output pipe from staying open until a server it
# spawned itself exits, seconds later. WINEPREFIX comes from the caller.
set -eu
case "${1:-}" in
start)
    mkdir -p "$WINEPREFIX"
    wineserver -p </dev/null >/dev/null 2>&1
    "${2:?wine64 path}" wineboot --init </dev/null >/dev/null 2>&1
    ;;
stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
*)
    echo "usage: wine_session.sh start WINE64 | stop" >&2
    exit 2
    ;;
esac
