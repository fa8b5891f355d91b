#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked, throw-away keyring.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home"
exec dbus-run-session -- sh -c 'eval "$(printf pw | gnome-keyring-daemon --unlock --components=secrets)"; CORVANE_TEST_KEYRING=1 exec "$@"' sh "$@"
