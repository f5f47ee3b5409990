#!/usr/bin/env bash
# Runs a command in a private D-Bus session whose Secret Service is a gnome-keyring daemon with a
# throwaway login keyring, unlocked with a test password, in a fresh home folder. The developer's
# own session and keyring are never reached. Everything goes when the command ends.
#
# The desktop's prompter is not started in the session: a prompt that no test answers (see
# test_keyring.h's TestPrompter) is dismissed at once, instead of waiting on a window that nobody
# sees on the test screen. The tests find the password in TEST_KEYRING_PASSWORD (not a PARVEL_
# variable: fixtures that start homes forget those).
set -euo pipefail
scratch=$(mktemp -d "${TMPDIR:-/tmp}/parvel-keyring-XXXXXX")
# The daemon may still be writing its keyring for a moment after the session ends.
remove_scratch() { for _ in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$scratch" 2>/dev/null && return 0; sleep 0.2; done; return 0; }
trap remove_scratch EXIT
mkdir -m 700 "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/run"
# The first folder the session bus looks in for services wins over the system's.
mkdir -p "$scratch/data/dbus-1/services"
for name in org.gnome.keyring.SystemPrompter org.gnome.keyring.PrivatePrompter; do
    printf '[D-BUS Service]\nName=%s\nExec=/bin/false\n' "$name" >"$scratch/data/dbus-1/services/$name.service"
done
export TEST_KEYRING_PASSWORD=parvel-test-keyring
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
    XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/run"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
# The daemon leaves with the session bus, which ends with the command.
status=0
# The daemon takes the service's name a moment after it returns; a test that came first would
# start a second daemon through the bus, or find no service where it asks without starting one.
dbus-run-session -- bash -c '
    printf "%s" "$TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    for _ in $(seq 200); do
        dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
        sleep 0.05
    done
    exec "$@"' keyring-session "$@" || status=$?
exit "$status"
