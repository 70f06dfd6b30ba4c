#!/bin/sh
# The desktop integration as a user gets it. `cmake --install` into a throwaway prefix puts a
# working `tessarn` in bin and the desktop entry, icons (SVG and PNGs at their sizes), vault file
# type, metainfo, man page and licence in the XDG folders; desktop-file-validate and
# `appstreamcli validate` pass them; the entry is DBusActivatable, with its D-Bus service. scripts/run's user install (scripts/install-desktop-entry)
# puts a `tessarn` launcher in ~/.local/bin, an entry whose Exec xdg-open's generic mode runs
# (no desktop set: the mode that failed on a quoted path) for an otpauth link and for a .kdbx
# file, and `--uninstall` takes all of it away again, the defaults included.
#
#   desktop_entry_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/tessarn-desktop.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
fail() { echo "FAILED: $*" >&2; exit 1; }
for tool in desktop-file-validate xdg-mime xdg-open appstreamcli mimetype; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/packages.txt)"
done
id=org.tessarn.Tessarn

# --- cmake --install ---------------------------------------------------------------------------
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
entry="$prefix/share/applications/$id.desktop"
[ -f "$entry" ] || fail "no $entry"
desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
grep -qx 'Exec=tessarn %u' "$entry" || fail "Exec of $entry: $(grep ^Exec "$entry")"
grep -qx 'MimeType=x-scheme-handler/otpauth;application/x-keepass2;' "$entry" ||
    fail "MimeType of $entry: $(grep ^MimeType "$entry")"
grep -q '^Comment\[es\]=' "$entry" || fail "no Spanish comment in $entry"
# DBusActivatable: the session bus can start what the entry names, under the same name.
grep -qx 'DBusActivatable=true' "$entry" || fail "$entry is not DBusActivatable"
service="$prefix/share/dbus-1/services/$id.service"
grep -qx "Name=$id" "$service" || fail "D-Bus service name: $(cat "$service")"
grep -qx "Exec=$prefix/bin/tessarn" "$service" || fail "D-Bus service Exec: $(grep ^Exec "$service")"
[ -f "$prefix/share/icons/hicolor/scalable/apps/$id.svg" ] || fail "no scalable icon"
for size in 16 24 32 48 64 128 256 512; do
    png="$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png"
    [ -f "$png" ] || fail "no ${size}x${size} icon"
    # The PNG header gives width and height (bytes 17-24).
    dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')
    [ "$dims" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $dims"
done
metainfo="$prefix/share/metainfo/$id.metainfo.xml"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate $metainfo"
grep -q '<project_license>GPL-3.0-or-later</project_license>' "$metainfo" || fail "licence in metainfo"
grep -q 'type="application/x-keepass2"' "$prefix/share/mime/packages/$id.xml" || fail "no vault type"
zcat "$prefix/share/man/man1/tessarn.1.gz" | grep -q '^\.TH TESSARN 1' || fail "no man page"
grep -q 'GNU GENERAL PUBLIC LICENSE' "$prefix/share/doc/tessarn/copyright" || fail "no licence"
# The installed executable runs from its link in bin and finds both libraries.
version=$(env -u DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work" \
    "$prefix/bin/tessarn" --version) || fail "the installed tessarn does not run"
[ "$version" = "tessarn $(sed -n 's/^project(Tessarn VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")" ] ||
    fail "installed tessarn --version says $version"
# The browsers' native messaging host lies beside the executable, where the application's
# manifests name it, and answers on its own that Tessarn is not running.
host="$(dirname "$(readlink -f "$prefix/bin/tessarn")")/tessarn-browser-host"
[ -x "$host" ] || fail "no $host"
mkdir -m 700 "$work/no-runtime"
answer=$(python3 -c '
import json, struct, subprocess, sys
frame = json.dumps({"action": "change-public-keys", "publicKey": "", "nonce": "", "clientID": "x"}).encode()
out = subprocess.run([sys.argv[1], "chrome-extension://test/"], input=struct.pack("<I", len(frame)) + frame,
                     capture_output=True, timeout=10, env={"XDG_RUNTIME_DIR": sys.argv[2]}).stdout
print(json.loads(out[4:4 + struct.unpack("<I", out[:4])[0]]).get("errorCode"))' "$host" "$work/no-runtime") ||
    fail "the installed host does not answer"
[ "$answer" = 5 ] || fail "the installed host answers errorCode $answer without Tessarn"

# --- scripts/run's install for the user ----------------------------------------------------------
# A stand-in for the executable records what it is started with, as xdg-open starts it.
home="$work/home"
mkdir -p "$home"
stub="$work/stub/tessarn"
mkdir -p "$(dirname "$stub")"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s"\n' "$work/started" >"$stub"
chmod +x "$stub"
# The icons the build drew lie next to the executable.
cp -r "$build/shell/icons" "$(dirname "$stub")/"
user_env() {
    env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION -u GNOME_DESKTOP_SESSION_ID \
        HOME="$home/user" XDG_DATA_HOME="$home/user/.local/share" \
        XDG_CONFIG_HOME="$home/user/.config" DISPLAY="${DISPLAY:-:none}" PATH="/usr/bin:/bin" "$@"
}
mkdir -p "$home/user"
user_env "$source/scripts/install-desktop-entry" "$stub" 2>"$work/user-install.err" ||
    { cat "$work/user-install.err"; fail "install-desktop-entry"; }
launcher="$home/user/.local/bin/tessarn"
[ -x "$launcher" ] || fail "no launcher in ~/.local/bin"
user_entry="$home/user/.local/share/applications/$id.desktop"
desktop-file-validate "$user_entry" || fail "desktop-file-validate $user_entry"
# Exec names the launcher by its full path: whatever starts it need not have it on its PATH.
grep -qx "Exec=$launcher %u" "$user_entry" || fail "Exec of $user_entry: $(grep ^Exec "$user_entry")"
grep -qx "Exec='$launcher'" "$home/user/.local/share/dbus-1/services/$id.service" ||
    fail "D-Bus service Exec: $(grep ^Exec "$home/user/.local/share/dbus-1/services/$id.service")"
grep -q "is not on your PATH" "$work/user-install.err" || fail "no word that ~/.local/bin is not on the PATH"
[ -f "$home/user/.local/share/icons/hicolor/48x48/apps/$id.png" ] || fail "no PNG icon for the user"
for type in x-scheme-handler/otpauth application/x-keepass2; do
    handler=$(user_env xdg-mime query default "$type")
    [ "$handler" = "$id.desktop" ] || fail "$type goes to '$handler'"
done

# xdg-open without a desktop, the launcher on the PATH: the link and the vault file reach it.
link='otpauth://totp/Example:alice?secret=JBSWY3DPEHPK3PXP&issuer=Example'
vault="$work/My Vault.kdbx"
printf '\003\331\242\232\147\373\113\265\001\000\004\000' >"$vault"
[ "$(user_env xdg-mime query filetype "$vault")" = application/x-keepass2 ] ||
    fail "a .kdbx file is $(user_env xdg-mime query filetype "$vault")"
user_env PATH="$home/user/.local/bin:/usr/bin:/bin" xdg-open "$link" || fail "xdg-open of a link"
user_env PATH="$home/user/.local/bin:/usr/bin:/bin" xdg-open "$vault" || fail "xdg-open of a vault"
printf '%s\n%s\n' "$link" "$vault" >"$work/expected"
cmp -s "$work/started" "$work/expected" ||
    fail "xdg-open started tessarn with $(cat "$work/started") instead of $(cat "$work/expected")"

# A home whose path would need quoting in Exec: the launcher is named through the PATH.
spaced="$work/home dir"
mkdir -p "$spaced"
HOME="$spaced" XDG_DATA_HOME="$spaced/.local/share" XDG_CONFIG_HOME="$spaced/.config" \
    "$source/scripts/install-desktop-entry" "$stub" 2>/dev/null || true
grep -qx "Exec=tessarn %u" "$spaced/.local/share/applications/$id.desktop" ||
    fail "Exec with a spaced home: $(grep ^Exec "$spaced/.local/share/applications/$id.desktop")"
desktop-file-validate "$spaced/.local/share/applications/$id.desktop" || fail "validate (spaced)"

# --- scripts/run --uninstall ---------------------------------------------------------------------
# Another application's default stays; Tessarn's go, and so do its files.
printf '[Default Applications]\ntext/plain=other.desktop\n' >>"$home/user/.config/mimeapps.list"
# The browsers' manifests Tessarn wrote go; another program's of the same name stays.
manifest=org.keepassxc.keepassxc_browser.json
for dir in .config/chromium/NativeMessagingHosts .mozilla/native-messaging-hosts; do
    mkdir -p "$home/user/$dir"
    printf '{"name":"org.keepassxc.keepassxc_browser","path":"%s","type":"stdio"}\n' \
        "$work/stub/tessarn-browser-host" >"$home/user/$dir/$manifest"
done
mkdir -p "$home/user/.config/google-chrome/NativeMessagingHosts"
other='{"name":"org.keepassxc.keepassxc_browser","path":"/usr/bin/keepassxc-proxy","type":"stdio"}'
printf '%s\n' "$other" >"$home/user/.config/google-chrome/NativeMessagingHosts/$manifest"
user_env "$source/scripts/run" --uninstall >/dev/null || fail "scripts/run --uninstall"
left=$(find "$home/user" -name "*essarn*" | grep -v '/\.local/share/Tessarn' || true)
[ -z "$left" ] || fail "left behind: $left"
[ ! -e "$launcher" ] || fail "the launcher is still there"
grep -q "essarn" "$home/user/.config/mimeapps.list" && fail "defaults left: $(cat "$home/user/.config/mimeapps.list")"
grep -q '^text/plain=other.desktop$' "$home/user/.config/mimeapps.list" || fail "another default was removed"
for dir in .config/chromium/NativeMessagingHosts .mozilla/native-messaging-hosts; do
    [ ! -e "$home/user/$dir/$manifest" ] || fail "$dir/$manifest is left"
done
[ "$(cat "$home/user/.config/google-chrome/NativeMessagingHosts/$manifest")" = "$other" ] ||
    fail "another program's browser manifest was removed"
# A launcher that is not scripts/run's is neither replaced nor removed.
printf '#!/bin/sh\necho mine\n' >"$launcher"
user_env "$source/scripts/install-desktop-entry" "$stub" 2>/dev/null || fail "install over another launcher"
user_env "$source/scripts/run" --uninstall >/dev/null || fail "uninstall with another launcher"
[ "$(cat "$launcher")" = "$(printf '#!/bin/sh\necho mine')" ] || fail "another launcher was touched"
echo PASSED
