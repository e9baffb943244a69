#!/bin/sh
# Runs a command against a fresh, unlocked keyring on the current session bus
# (run under dbus-run-session: the keyring daemon ends with that bus).
home=$(mktemp -d)
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
eval "$(printf 'test' | gnome-keyring-daemon --unlock --components=secrets --daemonize)" || exit 1
HALVI_TEST_KEYRING=1 "$@"
rc=$?
rm -rf "$home"
exit $rc
