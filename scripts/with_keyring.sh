#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring, under a
# private HOME, so that tests use a real Secret Service and leave the user's alone.
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# The daemon gets a session of its own: left in the test runner's process group, a test
# that stops it (SIGSTOP, a keyring that hangs) leaves a stopped process in that group, and
# should the group lose its parent outside meanwhile (the shell that started the run
# ending), the kernel sends the group SIGHUP and SIGCONT, on which the daemon quits.
# The daemon may claim its bus name only after its starter has returned: wait for it (up
# to 10 s), or the first keyring use finds no Secret Service.
exec dbus-run-session -- sh -c '
  printf %s kivo-test | setsid -w gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
    sleep 0.1
  done
  exec "$@"' sh "$@"
