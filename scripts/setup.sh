#!/usr/bin/env bash
# Installs what is missing on Debian 12, skipping what is already there; runs without
# input (CI runs as root with no terminal).
#   setup.sh         everything the build and every test need (the test command)
#   setup.sh --demo  only what the Linux program and the demo stack need (the main job):
#                    no cross compiler, no Wine, no test-only tools
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/progress.sh

# The Linux program and the demo stack: build tools and libraries, fonts, the desktop's
# proxy tools, the engine, the emulators' Java.
DEMO_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-httpserver-dev
  qcoro-qt6-dev qtkeychain-qt6-dev libssl-dev
  libxcb1-dev libxcb-keysyms1-dev libglib2.0-dev
  fonts-inter fonts-material-design-icons-iconfont
  libglib2.0-bin gsettings-desktop-schemas libkf5config-bin
  v2ray openssl curl ca-certificates
  openjdk-17-jre-headless
)
# The rest of the tests: the Windows cross build and Wine, the keyring's session, the
# private X servers and the tools that drive them, valgrind.
TEST_PACKAGES=(
  qt6-l10n-tools
  g++-mingw-w64-x86-64-posix wine wine64 fonts-wine
  dbus dbus-x11 gnome-keyring libsecret-tools dconf-service dconf-gsettings-backend
  xvfb xdotool xauth x11-utils trayer valgrind
)

case "${1:-}" in
  --demo) PACKAGES=("${DEMO_PACKAGES[@]}") ;;
  "") PACKAGES=("${DEMO_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *) echo "usage: $0 [--demo]" >&2; exit 2 ;;
esac

# One question to dpkg for all of them; a package it does not know is missing.
installed=" $(dpkg-query -W -f='${Package}:${db:Status-Abbrev}\n' "${PACKAGES[@]}" 2>/dev/null |
  sed -n 's/:ii *$//p' | tr '\n' ' ') " || true
missing=()
for p in "${PACKAGES[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  t0=$(date +%s)
  log="$KIVO_LOG_DIR/setup-apt.log"
  : >"$log"
  echo "setup: ${#missing[@]} of ${#PACKAGES[@]} packages missing: ${missing[*]}"
  echo "setup: reading the package lists (apt-get update)"
  $SUDO apt-get update -qq >>"$log" 2>&1 || { fail_step "setup:" "apt-get update" "$log"; exit 1; }
  total="$(apt-get install -s --no-install-recommends "${missing[@]}" 2>>"$log" | grep -c '^Inst ' || true)"
  echo "setup: installing them with their dependencies: $total packages (log: $log)"
  # fd 3 carries apt's status lines to the progress display, its output goes to the log.
  if ! { $SUDO apt-get install -y --no-install-recommends -o APT::Status-Fd=3 "${missing[@]}" 3>&1 >>"$log" 2>&1; } |
      apt_progress "setup:"; then
    fail_step "setup:" "apt-get install" "$log"
    exit 1
  fi
  progress_end "setup:" "$total packages installed in $(elapsed "$t0")"
else
  echo "setup: all ${#PACKAGES[@]} packages present"
fi

# The accounts emulator: firebase-tools at the version tests/peers/package-lock.json pins,
# installed into tests/peers/node_modules (git-ignored). Install scripts stay off: the
# emulator needs none.
PEERS_DIR="$PWD/tests/peers"
if command -v npm >/dev/null 2>&1; then
  want="$(node -p "require('$PEERS_DIR/package.json').dependencies['firebase-tools']")"
  have="$(node -p "try { require('$PEERS_DIR/node_modules/firebase-tools/package.json').version } catch (e) { '' }")"
  if [ "$want" != "$have" ]; then
    t0=$(date +%s)
    log="$KIVO_LOG_DIR/setup-npm.log"
    # How far: the lock file's packages that are in node_modules already.
    count='const fs = require("fs"), p = process.argv[1];
      const keys = Object.keys(require(p + "/package-lock.json").packages).filter(k => k);
      console.log(keys.filter(k => fs.existsSync(p + "/" + k + "/package.json")).length + " " + keys.length);'
    total="$(node -e "$count" "$PEERS_DIR" | cut -d' ' -f2)"
    echo "setup: installing firebase-tools $want for the test peers: $total npm packages (log: $log)"
    (cd "$PEERS_DIR" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >"$log" 2>&1) &
    npm_pid=$!
    while kill -0 "$npm_pid" 2>/dev/null; do
      read -r have_n total <<<"$(node -e "$count" "$PEERS_DIR" 2>/dev/null || echo "0 $total")"
      progress "setup: npm" $((have_n * 100 / total)) "$have_n of $total packages"
      sleep 2
    done
    wait "$npm_pid" || { fail_step "setup:" "npm ci in tests/peers" "$log"; exit 1; }
    progress_end "setup:" "firebase-tools $want installed in $(elapsed "$t0")"
  else
    echo "setup: firebase-tools $have present"
  fi
else
  echo "setup: npm not found; the accounts emulator needs Node.js 20 or later with npm"
fi
