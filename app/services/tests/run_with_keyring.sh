#!/bin/sh
# Runs a command against a private Secret Service: a new D-Bus session bus with its own
# gnome-keyring-daemon, a throwaway HOME and no desktop. Works headless and as root.
set -eu
if [ "${TESSARN_IN_KEYRING_SESSION:-}" != 1 ]; then
    export TESSARN_IN_KEYRING_SESSION=1
    exec dbus-run-session -- "$0" "$@"
fi
home=$(mktemp -d "${TMPDIR:-/tmp}/tessarn-keyring.XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME="$home"
export XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
export XDG_RUNTIME_DIR="$home/run" XDG_CURRENT_DESKTOP=GNOME
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# The login keyring is created and unlocked with a throwaway password from stdin.
eval "$(printf 'tessarn-test' | gnome-keyring-daemon --unlock --components=secrets)"
export TESSARN_SECRET_SERVICE=1
"$@"
