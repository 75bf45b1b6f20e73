#!/bin/sh
# Runs a command inside a private D-Bus session whose Secret Service is a fresh gnome-keyring, unlocked
# with a known password, in a throw-away HOME; the person's own keyring is never touched.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/run"
chmod 700 "$home/run"
status=0
env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u GNOME_KEYRING_CONTROL HOME="$home" XDG_RUNTIME_DIR="$home/run" \
  dbus-run-session -- sh -c \
    'printf %s murmurly-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' \
    sh "$@" || status=$?
exit $status
