#!/usr/bin/env bash
# Runs a command in a private D-Bus session whose Secret Service is a gnome-keyring daemon with a
# throwaway login keyring, unlocked with a test password, in a fresh home folder. The developer's
# own session and keyring are never reached. Everything goes when the command ends.
set -euo pipefail
scratch=$(mktemp -d "${TMPDIR:-/tmp}/parvel-keyring-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/run"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
    XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/run"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
# The daemon leaves with the session bus, which ends with the command.
dbus-run-session -- bash -c '
    printf "parvel-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$@"' keyring-session "$@"
