#!/usr/bin/env bash
# The README's main job: installs what is missing, builds, and runs the client against
# the local demo stack (see scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
exec bash scripts/demo.sh "$@"
