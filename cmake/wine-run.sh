#!/bin/sh
# Runs a Windows executable under Wine, quietly, in $WINEPREFIX (created on
# first use when missing).
: "${WINEPREFIX:=${TESSARO_WINEPREFIX:-/tmp/tessaro-wineprefix}}"
export WINEPREFIX WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  ( flock 9; [ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1 ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
