#!/usr/bin/env bash
# Installs the Debian packages of the given groups (build, test) that are not installed yet.
# Usage: scripts/deps.sh build [test]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build)

wanted=()
for g in "${groups[@]}"; do
    while read -r group pkg; do
        [ "$group" = "$g" ] && wanted+=("$pkg")
    done < <(grep -v '^#' "$here/packages.txt")
done

missing=()
for pkg in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
