#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
dir="${KIVO_BUILD_DIR:-build}"
# Each test runs once: one that passes only sometimes shows a fault to mend.
status=0
ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$(nproc)" || status=$?
# The closing line says whether the Windows program was part of the run.
skipped="$(sed -n 's/^KIVO_WIN_SKIPPED:STRING=//p' "$dir/CMakeCache.txt")"
if ctest --test-dir "$dir" -N -R '^tst_win_program$' | grep -q tst_win_program; then
  echo "test: the Windows program was built and run under Wine"
else
  echo "test: the Windows program was SKIPPED, not tested: ${skipped:-no Qt for Windows}"
fi
exit $status
