#!/usr/bin/env bash
# Runs a command in a private D-Bus session bus, so the application under test owns its name
# there and its actions can be activated as the desktop would; the session ends with the command.
# The bus is the test programs' one (tests/platform/gtk/program_session_bus.conf): it activates
# no desktop service. On the standard session bus, the application's web views had the
# accessibility bus and the portals started, whose processes held the test's output open after
# the program ended, so that CTest waited for them until the test's time limit.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
unset DBUS_SESSION_BUS_ADDRESS
exec dbus-run-session --config-file="$here/../platform/gtk/program_session_bus.conf" -- "$@"
