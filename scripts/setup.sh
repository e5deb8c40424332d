#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, skipping what is already there.
# Runs without input (CI runs as root with no terminal).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-httpserver-dev qt6-l10n-tools
  qcoro-qt6-dev qtkeychain-qt6-dev libssl-dev
  libxcb1-dev libxcb-keysyms1-dev libglib2.0-dev
  fonts-inter fonts-material-design-icons-iconfont
  g++-mingw-w64-x86-64-posix wine wine64 fonts-wine
  dbus dbus-x11 gnome-keyring libsecret-tools dconf-service dconf-gsettings-backend
  libglib2.0-bin gsettings-desktop-schemas
  xvfb xdotool xauth x11-utils trayer valgrind
  v2ray openssl curl ca-certificates libkf5config-bin
  openjdk-17-jre-headless
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "setup: all packages present"
fi

# The accounts emulator the tests run: firebase-tools at the version tests/peers/package-lock.json
# pins, installed into tests/peers/node_modules (git-ignored). Install scripts stay off: the
# emulator needs none.
PEERS_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/peers"
if command -v npm >/dev/null 2>&1; then
  want="$(node -p "require('$PEERS_DIR/package.json').dependencies['firebase-tools']")"
  have="$(node -p "try { require('$PEERS_DIR/node_modules/firebase-tools/package.json').version } catch (e) { '' }")"
  if [ "$want" != "$have" ]; then
    echo "setup: installing firebase-tools $want for the test peers"
    (cd "$PEERS_DIR" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >/dev/null)
  else
    echo "setup: firebase-tools $have present"
  fi
else
  echo "setup: npm not found; the accounts emulator tests need Node.js 20 or later with npm"
fi
