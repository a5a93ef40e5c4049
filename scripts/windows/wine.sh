#!/usr/bin/env bash
# The one way the Windows programs are run under Wine, by the tests and the benchmark alike.
#   wine.sh start DIR  makes the session in DIR: the prefix (once), the Chinese locale that
#                      gives code page 936 and the Hindi one that gives UTF-8 (65001), and a
#                      wineserver that stays until `stop` (a cold one costs every run most of
#                      a second)
#   wine.sh run DIR CODE-PAGE PROGRAM [ARGUMENT...]
#                      runs PROGRAM in DIR's session with the active code page CODE-PAGE
#                      (1252, 936 or 65001), as the process that was started
#   wine.sh stop DIR   ends the session's wineserver
set -euo pipefail
action=$1 dir=$2
# mscoree and mshtml off: a new prefix would otherwise offer to download Mono and Gecko.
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
  run)
    code_page=$3
    shift 3
    # Wine takes the active code page from the Unix locale. Hindi has no ANSI code page of its
    # own: Wine gives such a locale UTF-8 as its ANSI code page, and writes that over the
    # registry's value at start.
    case "$code_page" in
      1252) locale=(LC_ALL=C.UTF-8) ;;
      936) locale=(LOCPATH="$dir/locale" LC_ALL=zh_CN.UTF-8) ;;
      65001) locale=(LOCPATH="$dir/locale" LC_ALL=hi_IN.UTF-8) ;;
      *)
        echo "wine.sh: no locale for code page $code_page (1252, 936 or 65001)" >&2
        exit 2
        ;;
    esac
    # Through env, so that this shell never takes on a locale it may not have; exec keeps the
    # process the caller started, which it may wait for, signal or stop.
    exec env "${locale[@]}" wine "$@"
    ;;
  stop)
    wineserver -k || true
    ;;
  *)
    echo "wine.sh: start, run or stop, not $action" >&2
    exit 2
    ;;
esac
