#!/usr/bin/env bash
# The Wine session the Windows program's tests run in: `start DIR` makes the prefix (once),
# the Chinese locale that gives code page 936 and the Hindi one that gives UTF-8 (65001), and
# a wineserver that stays for the whole test run (a cold one costs every run most of a
# second); `stop DIR` ends it.
set -euo pipefail
action=$1 dir=$2
export WINEPREFIX="$dir/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case "$action" in
  start)
    mkdir -p "$dir/locale"
    for locale in zh_CN hi_IN; do
      if [ ! -d "$dir/locale/$locale.UTF-8" ]; then
        localedef -i "$locale" -f UTF-8 "$dir/locale/$locale.UTF-8"
      fi
    done
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wineboot -i >"$dir/wineboot.log" 2>&1
    fi
    # Detached from the streams of whoever started it, which would otherwise wait for it.
    wineserver -p </dev/null >/dev/null 2>&1 || true  # fails when one runs already: as good
    # Wine's own services start with the session's first program and stay; started here, they
    # hold none of a test's pipes open.
    wineboot </dev/null >/dev/null 2>&1
    ;;
  stop)
    wineserver -k || true
    ;;
esac
