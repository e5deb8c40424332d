#!/usr/bin/env bash
# The progress display of scripts/progress.sh as the set-up and build scripts use it, with
# its output not a terminal (a plain line at every tenth):
# - apt's downloads and then its installs each show their own tenths;
# - a build with a build nested in it (an ExternalProject, as the Windows cross builds are)
#   shows the outer build's count to its end, not the inner build's 100 %.
set -euo pipefail
src="${KIVO_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export KIVO_LOG_DIR="$work/logs"
. "$src/scripts/progress.sh"
failed=0
check() { # WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    printf 'FAIL: %s\n--- expected\n%s\n--- shown\n%s\n' "$1" "$2" "$3"
    failed=1
  else
    echo "PASS: $1"
  fi
}

shown="$(printf '%s\n' 'dlstatus:1:0.0000:Retrieving file 1 of 2' 'dlstatus:1:61.2000:Retrieving file 1 of 2' \
  'dlstatus:2:100.0000:Retrieving file 2 of 2' 'pmstatus:v2ray:0.0000:Preparing v2ray' \
  'pmstatus:v2ray:50.0000:Unpacking v2ray' 'pmstatus:v2ray:100.0000:Installed v2ray' | apt_progress "setup:")"
check "apt's downloads, then its installs" "setup: downloading   0% Retrieving file 1 of 2
setup: downloading  61% Retrieving file 1 of 2
setup: downloading 100% Retrieving file 2 of 2
setup: installing    0% Preparing v2ray
setup: installing   50% Unpacking v2ray
setup: installing  100% Installed v2ray" "$shown"

cmake -S "$src/tests/scripts/nested" -B "$work/build" -G Ninja -DKIVO_SOURCE_DIR="$src" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
: >"$work/build.log"
shown="$(ninja_build "build:" "$work/build.log" cmake --build "$work/build" -j 1)"
grep -q "inner step 30" "$work/build.log" || { echo "FAIL: the inner build did not run"; cat "$work/build.log"; exit 1; }
last="$(tail -n 1 <<<"$shown")"
total="$(grep -o '^\[[0-9]*/[0-9]*\]' "$work/build.log" | tail -n 1)"
check "a nested build: the last line shown is the outer build's end" "build: 100% $total" "${last% outer step *}"
check "a nested build: no line shown is the inner build's" "" "$(grep 'inner step' <<<"$shown" || true)"
exit $failed
