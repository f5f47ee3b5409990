#!/usr/bin/env bash
# Runs a command in a private D-Bus session whose Secret Service is a gnome-keyring daemon with a
# throwaway login keyring, unlocked with a test password, in a fresh home folder. The developer's
# own session and keyring are never reached. Everything goes when the command ends.
set -euo pipefail
scratch=$(mktemp -d "${TMPDIR:-/tmp}/parvel-keyring-XXXXXX")
# The daemon may still be writing its keyring for a moment after the session ends.
remove_scratch() { for _ in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$scratch" 2>/dev/null && return 0; sleep 0.2; done; return 0; }
trap remove_scratch EXIT
mkdir -m 700 "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/run"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
    XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/run"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
# The daemon leaves with the session bus, which ends with the command.
status=0
dbus-run-session -- bash -c '
    printf "parvel-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$@"' keyring-session "$@" || status=$?
exit "$status"
