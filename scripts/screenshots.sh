#!/usr/bin/env bash
# Renders every screen in both themes and both languages into docs/screens/ (offscreen,
# the services offline). Builds first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
dir="${KIVO_BUILD_DIR:-build}"
rm -f docs/screens/*.png
"$dir/tests/screens/render_screens" docs/screens
