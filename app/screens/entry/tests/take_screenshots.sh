#!/bin/sh
# Screenshots of every entry screen state, light and dark, English and Spanish, drawn by the
# real xcb platform under Xvfb (offscreen draws Material incompletely).
# Usage: take_screenshots.sh <tessarn_app_screens_tests> <output folder>
set -eu
tests=$1
out=$2
mkdir -p "$out"
export QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 TESSARN_ENTRY_SHOTS="$out"
unset DBUS_SESSION_BUS_ADDRESS
exec xvfb-run -a -s "-screen 0 1280x1024x24" "$tests" --gtest_filter='EntryScreensQml.*'
