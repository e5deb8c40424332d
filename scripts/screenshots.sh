#!/usr/bin/env bash
# Renders every screen in both themes and both languages into docs/screens/ (offscreen,
# the services offline). Builds first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
dir="${KIVO_BUILD_DIR:-build}"
rm -f docs/screens/*.png
"$dir/tests/screens/render_screens" docs/screens
# The Windows program's window under Wine, when the Windows program is built.
if ctest --test-dir "$dir" -N -R '^tst_win_road$' | grep -q tst_win_road; then
  ctest --test-dir "$dir" -R '^tst_win_(program|road)$' --output-on-failure >/dev/null
  cp "$dir"/win-screens/windows-*.png docs/screens/
fi
