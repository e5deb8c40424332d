#!/usr/bin/env bash
# Configures and builds into build/ (or $KIVO_BUILD_DIR).
#   build.sh         everything: the Linux program, its tests and benchmarks, and the Windows
#                    program (cross-built, run under Wine by the tests)
#   build.sh --demo  only what the main job runs: the program, the demo and its peers; an
#                    existing build folder is reused as it is configured
#
# The Windows program needs our own Qt for Windows (scripts/win_deps.sh; the first build
# takes about 110 to 150 CPU-minutes, 15 to 21 minutes on 8 cores, then it is reused from its cache).
# KIVO_WIN=1 builds it whatever the machine, KIVO_WIN=0 never; by default it is built when
# the cache holds it or the machine has at least 4 cores, so that the whole test command
# stays inside 90 minutes. When it is not built, the tests report it as skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${KIVO_BUILD_DIR:-build}"
. scripts/progress.sh

case "${1:-}" in
  --demo) demo=1 ;;
  "") demo=0 ;;
  *) echo "usage: $0 [--demo]" >&2; exit 2 ;;
esac
cores="$(nproc)"

configure() {
  local log="$KIVO_LOG_DIR/build-configure.log"
  echo "build: configuring $dir (log: $log)"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$log" 2>&1 ||
    { fail_step "build:" "cmake's configure step" "$log"; exit 1; }
}

if [ "$demo" = 1 ]; then
  # A folder that the test command configured keeps its configuration; ninja re-runs
  # cmake itself when a CMakeLists changed.
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    configure "-DKIVO_WIN_QT=" "-DKIVO_WIN_SKIPPED=the demo builds the Linux program only"
  fi
  targets=(--target kivo_demo)
  what="the program and the demo"
else
  win_qt=""
  win_skipped=""
  case "${KIVO_WIN:-auto}" in
    0) win_skipped="KIVO_WIN=0" ;;
    1) win_qt="$(bash scripts/win_deps.sh)" ;;
    *)
      if cached="$(KIVO_WIN_PROBE=1 bash scripts/win_deps.sh 2>/dev/null)"; then
        echo "build: Qt for Windows reused from its cache: $cached"
        win_qt="$cached"
      elif [ "$cores" -ge 4 ]; then
        win_qt="$(bash scripts/win_deps.sh)"
      else
        win_skipped="building Qt for Windows takes about 110 CPU-minutes and this machine has $cores cores (set KIVO_WIN=1 to build it anyway)"
      fi ;;
  esac
  [ -z "$win_skipped" ] || echo "build: Windows program not built: $win_skipped"
  configure "-DKIVO_WIN_QT=$win_qt" "-DKIVO_WIN_SKIPPED=$win_skipped"
  targets=()
  what="everything"
fi

t0=$(date +%s)
log="$KIVO_LOG_DIR/build.log"
: >"$log"
echo "build: building $what on $cores jobs (log: $log)"
if ! ninja_build "build:" "$log" cmake --build "$dir" -j "$cores" "${targets[@]}"; then
  fail_build "build:" "the build of $what" "$log"
  exit 1
fi
progress_end "build:" "$what built in $(elapsed "$t0")"
