#!/bin/sh
# Runs one end-to-end test against the real tessarn executable, the way a user's desktop would
# host it but private to the test: a new D-Bus session bus with its own unlocked gnome-keyring
# and accessibility bus, Xvfb, and a throwaway HOME and data folder. The Python driver
# (tessarn_e2e.py) starts the application, with a stand-in desktop portal for light or dark and
# the locale for English or Spanish.
#
#   run.sh TEST.py
#
# Environment: TESSARN_EXE (the executable), TESSARN_PORTAL_STUB (the stand-in portal; without
# it the palette decides light or dark), TESSARN_E2E_SHOTS (screenshot folder),
# TESSARN_E2E_SCHEME (light | dark, default light) and TESSARN_E2E_LANG (en | es, default en)
# as defaults for every application a test starts, TESSARN_FIXTURES_DIR.
set -eu
if [ "${TESSARN_IN_E2E_SESSION:-}" != 1 ]; then
    # The private HOME and runtime folder come before the session bus: the services it starts
    # on demand (the accessibility bus among them) inherit its environment, and with the
    # user's own HOME every concurrent run would put its accessibility bus at the same
    # ~/.cache/at-spi/bus, so an application could register with another run's bus.
    home=$(mktemp -d "${TMPDIR:-/tmp}/tessarn-e2e.XXXXXX")
    trap 'rm -rf "$home"' EXIT INT TERM
    export HOME="$home"
    export XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
    export XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run"
    export XDG_CURRENT_DESKTOP=GNOME
    mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
    export TESSARN_IN_E2E_SESSION=1
    status=0
    dbus-run-session -- "$0" "$@" || status=$?
    exit "$status"
fi

# The login keyring, created and unlocked with a throwaway password.
eval "$(printf 'tessarn-e2e' | gnome-keyring-daemon --unlock --components=secrets)"

# The accessibility bus (started on demand by the session bus; asking for it here makes sure it
# runs before the application looks for it) and Qt's bridge to it.
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
    >/dev/null 2>&1 || true
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1
export QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1
unset WAYLAND_DISPLAY

here=$(dirname "$0")
export PYTHONPATH="$here${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1
# Debian's own python3: python3-pyatspi is installed for it.
# -a takes the first free display from -n on; runs that start together would all try the same
# one (and all but one fail), so each starts its search at a number of its own.
xvfb-run -a -n $((100 + $$ % 800)) -s "-screen 0 1280x900x24 -nolisten tcp" /usr/bin/python3 "$@"
