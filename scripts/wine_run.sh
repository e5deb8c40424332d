#!/usr/bin/env bash
# Runs a Windows test program under Wine in the build's own prefix, quietly.
# "--init" only makes sure the prefix exists (the first start takes several seconds).
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must be set}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
if [ "${1:-}" = "--init" ]; then
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w || true
  test -f "$WINEPREFIX/system.reg"
  exit 0
fi
# A server an earlier test left keeps that test's desktop, on an X server gone with it.
wineserver -k 2>/dev/null || true
wineserver -w || true
status=0
wine "$@" || status=$?
wineserver -w || true
exit $status
