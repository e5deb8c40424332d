#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, skipping what is already there.
# Runs without input (CI runs as root with no terminal).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-httpserver-dev qt6-l10n-tools
  qcoro-qt6-dev qtkeychain-qt6-dev libssl-dev
  libxcb1-dev libxcb-keysyms1-dev
  fonts-inter
  g++-mingw-w64-x86-64-posix wine wine64
  dbus dbus-x11 gnome-keyring libsecret-tools
  libglib2.0-bin gsettings-desktop-schemas
  xvfb xdotool xauth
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
