#!/usr/bin/env bash
# Configures and builds everything into build/ (or $KIVO_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${KIVO_BUILD_DIR:-build}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)"
