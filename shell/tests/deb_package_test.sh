#!/bin/sh
# `cpack -G DEB` as a packager runs it: the .deb holds the launcher link, the executable, its
# two libraries and the browsers' native messaging host stripped, the desktop entry, icons, file type, metainfo, man page and copyright;
# its Depends name the Debian packages of Qt and the other libraries the binaries load (from
# dpkg-shlibdeps) and the QML modules the interface needs; the -dbgsym .ddeb holds the debug
# symbols under the binaries' build ids. Unpacked into a throwaway root, the executable runs.
#
#   deb_package_test.sh BUILD_DIR
set -eu
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/tessarn-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
fail() { echo "FAILED: $*" >&2; exit 1; }
for tool in cpack dpkg-deb dpkg-shlibdeps readelf file; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/packages.txt)"
done

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb=$(ls "$work"/out/tessarn_*.deb 2>/dev/null | head -1)
ddeb=$(ls "$work"/out/tessarn-dbgsym_*.ddeb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "no .deb in $(ls "$work/out")"
[ -n "$ddeb" ] || fail "no -dbgsym .ddeb in $(ls "$work/out")"

dpkg-deb --info "$deb" >"$work/info"
field() { sed -n "s/^ $1: //p" "$work/info"; }
[ "$(field Package)" = tessarn ] || fail "Package: $(field Package)"
depends=$(field Depends)
for pkg in libqt6core6 libqt6quick6 libqt6dbus6 libbotan-2-19 libsystemd0 libc6 \
    qml6-module-qtquick-controls fonts-material-design-icons-iconfont; do
    echo "$depends" | grep -q "\(^\|, \)$pkg\( \|,\|$\)" || fail "Depends lacks $pkg: $depends"
done
# Nothing the package brings itself, and no build path.
echo "$depends" | grep -q "tessarn\|/" && fail "Depends names the package's own files: $depends"

dpkg-deb --contents "$deb" | awk '{print $6, $7, $8}' >"$work/contents"
for path in ./usr/bin/tessarn ./usr/lib/tessarn/tessarn ./usr/lib/tessarn/libApp.so \
    ./usr/lib/tessarn/libtessarn.so ./usr/lib/tessarn/tessarn-browser-host ./usr/share/applications/org.tessarn.Tessarn.desktop \
    ./usr/share/icons/hicolor/scalable/apps/org.tessarn.Tessarn.svg \
    ./usr/share/icons/hicolor/256x256/apps/org.tessarn.Tessarn.png \
    ./usr/share/metainfo/org.tessarn.Tessarn.metainfo.xml \
    ./usr/share/mime/packages/org.tessarn.Tessarn.xml ./usr/share/man/man1/tessarn.1.gz \
    ./usr/share/doc/tessarn/copyright ./usr/share/dbus-1/services/org.tessarn.Tessarn.service; do
    grep -q "^$path\( \|$\)" "$work/contents" || fail "$path is not in the package"
done
grep -q '^./usr/bin/tessarn -> ../lib/tessarn/tessarn$' "$work/contents" ||
    fail "usr/bin/tessarn: $(grep '^./usr/bin/tessarn' "$work/contents")"

root="$work/root"
dpkg-deb -x "$deb" "$root"
grep -qx 'Exec=/usr/bin/tessarn' "$root/usr/share/dbus-1/services/org.tessarn.Tessarn.service" ||
    fail "the package's D-Bus service: $(cat "$root/usr/share/dbus-1/services/org.tessarn.Tessarn.service")"
dpkg-deb -x "$ddeb" "$work/dbg"
for binary in tessarn tessarn-browser-host libApp.so libtessarn.so; do
    path="$root/usr/lib/tessarn/$binary"
    file -L "$path" | grep -q ", stripped" || fail "$binary is not stripped: $(file -L "$path")"
    id=$(readelf -n "$path" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
    [ -n "$id" ] || fail "$binary has no build id"
    debug="$work/dbg/usr/lib/debug/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug"
    [ -f "$debug" ] || fail "no debug symbols for $binary ($debug)"
    readelf -S "$debug" | grep -q '\.debug_info' || fail "$debug holds no .debug_info"
done
version=$(env -u DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work" \
    "$root/usr/bin/tessarn" --version) || fail "the packaged tessarn does not run"
case "$version" in "tessarn "*) ;; *) fail "the packaged tessarn says $version" ;; esac
echo PASSED
