#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the client's services against
# the local demo stack (Auth and Firestore emulators, the functions and panel peers, a
# local VLESS+TLS server, a local web page): sign-in, connect, a page fetched through the
# system proxy and the tunnel, disconnect; then, with a display, the real window. The demo
# keeps to a home of its own and a private desktop (GSETTINGS_BACKEND=keyfile), so the
# user's own settings are never touched, and everything stays on loopback.
# It installs and builds only what it runs (no Windows program, no tests); a build folder
# that the test command made is reused.
# --serve [FILE]: only the stack, and a configuration for kivo_vpn / kivo_vpn.exe, until
# Ctrl+C. KIVO_DEMO_LOG=1 also shows the app's log lines.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --demo
bash scripts/build.sh --demo
dir="${KIVO_BUILD_DIR:-build}"
# Its own process: Ctrl+C, SIGTERM and SIGHUP reach the demo, which ends its stack itself.
exec "$dir/tests/road/kivo_demo" "$@"
