#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
dir="${KIVO_BUILD_DIR:-build}"
exec "$dir/src/app/kivo_vpn" "$@"
