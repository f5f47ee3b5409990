#!/usr/bin/env bash
# Runs a command in a private D-Bus session bus, so the application under test owns its name
# there and its actions can be activated as the desktop would; the session ends with the command.
set -euo pipefail
unset DBUS_SESSION_BUS_ADDRESS
exec dbus-run-session -- "$@"
