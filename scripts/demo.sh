#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the client's services against
# the local demo stack (Auth and Firestore emulators, the functions and panel peers, a
# local VLESS+TLS server, a local web page): sign-in, connect, a page fetched through the
# system proxy and the tunnel, disconnect. Everything stays on loopback; the desktop is a
# private one (own HOME, GSETTINGS_BACKEND=keyfile), so the user's own proxy settings are
# never touched. KIVO_DEMO_LOG=1 also shows the app's log lines.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
dir="${KIVO_BUILD_DIR:-build}"

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.config" "$home/.local/share"
env -u DBUS_SESSION_BUS_ADDRESS HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  GSETTINGS_BACKEND=keyfile "$dir/tests/road/kivo_demo"
