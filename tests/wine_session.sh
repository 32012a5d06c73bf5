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
# remove_server_folder PREFIX: the folder where the server of PREFIX kept
# its socket, named by the prefix's device and inode; the server leaves it
# behind when it exits, and every new prefix has one of its own. Debian's
# Wine keeps it under /run/user/UID/wine when that exists, and otherwise in
# a folder it makes in TMPDIR and names in the prefix's file "wineserver",
# which copies of the prefix share: that folder goes once it is empty.
remove_server_folder() {
    [ -d "$1" ] || return 0
    name=$(stat -c '%d %i' "$1" | { read -r device inode && printf 'server-%x-%x' "$device" "$inode"; })
    rm -rf "/run/user/$(id -u)/wine/$name"
    own=$(cat "$1/wineserver" 2>/dev/null) || return 0
    # A name Wine made, never a path to follow.
    case $own in
    */*) return 0 ;;
    wine-?*) ;;
    *) return 0 ;;
    esac
    rm -rf "${TMPDIR:-/tmp}/$own/$name"
    rmdir "${TMPDIR:-/tmp}/$own" 2>/dev/null || true
}
# end_session WINESERVER: stops the server and whatever Wine still runs in
# this prefix. Debian's Wine keeps the server's socket under /run/user/UID
# when that folder exists and in a folder of /tmp otherwise, so a /run/user/UID
# made while the session ran (by another program) hides the server from -k;
# what is left is found by its prefix and ended, this script and the
# commands it runs aside.
end_session() {
    "$1" -k </dev/null >/dev/null 2>&1 || true
    for status in /proc/[0-9]*/status; do
        pid=${status#/proc/}
        pid=${pid%/status}
        [ "$pid" != $$ ] || continue
        grep -qx "PPid:[[:space:]]*$$" "$status" 2>/dev/null && continue
        if { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
            kill -KILL "$pid" 2>/dev/null || true
        fi
    done
    remove_server_folder "$WINEPREFIX"
}
# from_template WINESERVER WINE: with SORDVANE_WINE_CACHE set, a prefix not
# made yet starts as a copy of one made once in that folder for this Wine,
# width and user, and for whether 32-bit programs run here: a 64-bit prefix
# made where they do not lacks its 32-bit half (syswow64), and the x86 MSI's
# exe would find no kernel32.dll in it. Making one takes a fresh clone a
# minute of the suites' time under load. The template's own server exits once the prefix is booted, so
# that all it holds is on disk, and the template is renamed into place whole.
from_template() {
    [ -n "${SORDVANE_WINE_CACHE:-}" ] && [ ! -f "$WINEPREFIX/system.reg" ] || return 0
    mkdir -p "$SORDVANE_WINE_CACHE" 2>/dev/null || return 0
    key=$({ "$2" --version; echo "${WINEARCH:-} $(id -u)"
            /lib/ld-linux.so.2 --version >/dev/null 2>&1 && echo "32-bit"; } | sha256sum | cut -c1-16)
    template=$SORDVANE_WINE_CACHE/$key
    if [ ! -f "$template/system.reg" ]; then
        made=$(mktemp -d "$SORDVANE_WINE_CACHE/new-XXXXXX")
        log=$made.log
        if WINEPREFIX=$made WINESERVER=$1 "$2" cmd.exe /c exit </dev/null >"$log" 2>&1 &&
                WINEPREFIX=$made "$1" -w </dev/null >>"$log" 2>&1; then
            remove_server_folder "$made"
            mv -T "$made" "$template" 2>/dev/null || rm -rf "$made"
        else
            rm -rf "$made"
            fail "making a prefix in $SORDVANE_WINE_CACHE"
        fi
        rm -f "$log"
    fi
    rm -rf "$WINEPREFIX"
    cp -a "$template" "$WINEPREFIX"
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
    end_session "$2"
    "$2" -w </dev/null >/dev/null 2>&1
    from_template "$2" "$3"
    mkdir -p "$WINEPREFIX"
    log=$WINEPREFIX/session.log
    : >"$log"
    "$2" -p </dev/null >>"$log" 2>&1 || fail "$2 -p"
    # The session's first program boots the prefix, making it the first
    # time, and starts Wine's services, which then stay for the session.
    # An explicit "wineboot --init" would start a second service manager
    # beside the first, whose drivers keep failing and starting again.
    "$3" cmd.exe /c exit </dev/null >>"$log" 2>&1 || fail "$3 cmd.exe /c exit"
    ;;
stop)
    end_session "$2"
    ;;
*)
    echo "usage: wine_session.sh start WINESERVER WINE | stop WINESERVER" >&2
    exit 2
    ;;
esac
