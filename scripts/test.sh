#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
dir="${KIVO_BUILD_DIR:-build}"
# The emulator tests each start their own Auth and Firestore emulators; more than four at
# once overload the machine and push the emulators past the clients' time-outs.
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$jobs" --repeat until-pass:2
