#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
dir="${KIVO_BUILD_DIR:-build}"
# Each test runs once: one that passes only sometimes shows a fault to mend.
ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$(nproc)"
