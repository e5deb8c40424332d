#!/usr/bin/env bash
# Configures and builds everything into build/ (or $KIVO_BUILD_DIR): the Linux program and
# its tests, and the Windows program (cross-built, run under Wine by the tests).
#
# The Windows program needs our own Qt for Windows (scripts/win_deps.sh; the first build
# takes about 110 to 150 CPU-minutes, 15 to 21 minutes on 8 cores, then it is reused from its cache).
# KIVO_WIN=1 builds it whatever the machine, KIVO_WIN=0 never; by default it is built when
# the cache holds it or the machine has at least 4 cores, so that the whole test command
# stays inside 90 minutes. When it is not built, the tests report it as skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${KIVO_BUILD_DIR:-build}"

win_qt=""
win_skipped=""
cores="$(nproc)"
case "${KIVO_WIN:-auto}" in
  0) win_skipped="KIVO_WIN=0" ;;
  1) win_qt="$(bash scripts/win_deps.sh)" ;;
  *)
    if cached="$(KIVO_WIN_PROBE=1 bash scripts/win_deps.sh 2>/dev/null)"; then
      win_qt="$cached"
    elif [ "$cores" -ge 4 ]; then
      win_qt="$(bash scripts/win_deps.sh)"
    else
      win_skipped="building Qt for Windows takes about 110 CPU-minutes and this machine has $cores cores (set KIVO_WIN=1 to build it anyway)"
    fi ;;
esac
[ -z "$win_skipped" ] || echo "build: Windows program not built: $win_skipped"

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DKIVO_WIN_QT=$win_qt" "-DKIVO_WIN_SKIPPED=$win_skipped" >/dev/null
cmake --build "$dir" -j "$cores"
