#!/bin/bash
# The whole road on a vault of 10,000 entries with the real application under Xvfb (the e2e
# session of tests/e2e/run.sh), beside keepassxc-cli's open of the same file; interleaved runs,
# medians of wall time, peak resident memory. See bench/README.md.
#   bench/whole_road/run.sh [--runs N] [--build DIR] [--open-only] [--opengl-too] [--growth [--probe]]
#   (default 3 runs, build/ci; --opengl-too adds our open on Qt Quick's OpenGL renderer;
#   --growth runs only ten pulls and saves in one session, the window's memory after each;
#   --probe preloads malloc_probe.so into the window to read its allocator's arenas and what a
#   malloc_trim(0) at the end gives back)
# Needs: the targets tessarn_shell_exe and tessarn_portal_stub built, keepassxc-cli,
# /usr/bin/time, node with tests/interop/node_modules (npm ci there) for the vault, made once and
# kept in BUILD/bench/whole_road/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
runs=3
probe=
build=$root/build/ci
while [ $# -gt 0 ]; do
    case $1 in
        --runs) runs=$2; shift 2 ;;
        --build) build=$(cd "$2" && pwd); shift 2 ;;
        --open-only) export ROAD_ONLY=open; shift ;;
        --opengl-too) export ROAD_OPENGL_TOO=1; shift ;;
        --growth) export ROAD_ONLY=growth; shift ;;
        --probe) probe=1; shift ;;
        *) echo "usage: $0 [--runs N] [--build DIR] [--open-only] [--opengl-too] [--growth [--probe]]" >&2
           exit 2 ;;
    esac
done
pw="road bench pw"
exe=$build/shell/tessarn
stub=$build/app/tessarn_portal_stub
for tool in "$exe" "$stub" keepassxc-cli node /usr/bin/time xvfb-run; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
cache=$build/bench/whole_road
vault=$cache/road-10k.kdbx
if [ ! -f "$vault" ]; then
    echo "making the 10,000-entry vault with kdbxweb in $cache ..." >&2
    mkdir -p "$cache"
    node "$here/make_vault.js" "$vault" "$pw" 10000
fi

if [ -n "$probe" ]; then
    cc -O2 -Wall -Wextra -shared -fPIC -o "$cache/malloc_probe.so" "$here/malloc_probe.c" -lpthread
    export ROAD_GROWTH_PROBE=$cache/malloc_probe.so
fi
out=$cache/results-$(date +%Y%m%d-%H%M%S).json
export TESSARN_EXE=$exe TESSARN_PORTAL_STUB=$stub TESSARN_E2E_SHOTS=$cache/shots
"$root/tests/e2e/run.sh" "$here/whole_road.py" "$vault" "$pw" "$runs" "$out" >&2
python3 "$here/report.py" "$out"
