#!/bin/sh
# The desktop integration as a user gets it: `cmake --install` into a throwaway prefix puts the
# desktop entry and icon in the XDG folders and a working `tessarn` in bin; the entry that
# scripts/run installs for a build names that build's executable and is registered for otpauth
# links. Both entries pass desktop-file-validate.
#
#   desktop_entry_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/tessarn-desktop.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
fail() { echo "FAILED: $*" >&2; exit 1; }
command -v desktop-file-validate >/dev/null || fail "desktop-file-validate is missing (desktop-file-utils)"
command -v xdg-mime >/dev/null || fail "xdg-mime is missing (xdg-utils)"

# --- cmake --install ---------------------------------------------------------------------------
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
entry="$prefix/share/applications/tessarn.desktop"
[ -f "$entry" ] || fail "no $entry"
[ -f "$prefix/share/icons/hicolor/scalable/apps/tessarn.svg" ] || fail "no icon"
desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
grep -qx 'Exec=tessarn %u' "$entry" || fail "Exec of $entry: $(grep ^Exec "$entry")"
grep -qx 'MimeType=x-scheme-handler/otpauth;' "$entry" || fail "no otpauth MimeType in $entry"
# The installed executable runs from its link in bin and finds both libraries.
version=$(env -u DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work" \
    "$prefix/bin/tessarn" --version) || fail "the installed tessarn does not run"
[ "${version#tessarn }" != "$version" ] || fail "installed tessarn --version says $version"

# --- the entry scripts/run installs -------------------------------------------------------------
home="$work/home"
mkdir -p "$home"
exe="$build/shell/tessarn"
HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CURRENT_DESKTOP= \
    "$source/scripts/install-desktop-entry" "$exe" || fail "install-desktop-entry"
user_entry="$home/data/applications/tessarn.desktop"
desktop-file-validate "$user_entry" || fail "desktop-file-validate $user_entry"
grep -qx "Exec=\"$exe\" %u" "$user_entry" || fail "Exec of $user_entry: $(grep ^Exec "$user_entry")"
[ -f "$home/data/icons/hicolor/scalable/apps/tessarn.svg" ] || fail "no icon for the user"
handler=$(HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CURRENT_DESKTOP= \
    xdg-mime query default x-scheme-handler/otpauth)
[ "$handler" = tessarn.desktop ] || fail "otpauth links go to '$handler'"
echo PASSED
