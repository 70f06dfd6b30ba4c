#!/bin/bash
# A pull in the window on the 10,000-entry vault (pull.py): keepassxc-cli adds an entry to the
# linked file, "Refresh from cloud" is pressed; the toast, the spinner and the key derivations.
# Sessions of this build and, when given, an earlier one alternate; medians with min-max.
#   bench/whole_road/pull.sh [--sessions N] [--pulls P] [--build DIR] [--earlier DIR]
#   (default 5 sessions of 1 pull each, build/ci)
# Needs what run.sh needs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
sessions=5
pulls=1
build=$root/build/ci
earlier=
while [ $# -gt 0 ]; do
    case $1 in
        --sessions) sessions=$2; shift 2 ;;
        --pulls) pulls=$2; shift 2 ;;
        --build) build=$(cd "$2" && pwd); shift 2 ;;
        --earlier) earlier=$(cd "$2" && pwd); shift 2 ;;
        *) echo "usage: $0 [--sessions N] [--pulls P] [--build DIR] [--earlier DIR]" >&2; exit 2 ;;
    esac
done
pw="road bench pw"
for tool in "$build/shell/tessarn" "$build/app/tessarn_portal_stub" keepassxc-cli node xvfb-run; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
cache=$build/bench/whole_road
vault=$cache/road-10k.kdbx
if [ ! -f "$vault" ]; then
    mkdir -p "$cache"
    node "$here/make_vault.js" "$vault" "$pw" 10000
fi
out=$cache/pull-$(date +%Y%m%d-%H%M%S).jsonl
export TESSARN_E2E_SHOTS=$cache/shots
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
session() {
    LD_LIBRARY_PATH=$1/bridge${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
        TESSARN_EXE=$1/shell/tessarn TESSARN_PORTAL_STUB=$1/app/tessarn_portal_stub \
        "$root/tests/e2e/run.sh" "$here/pull.py" "$vault" "$pw" "$pulls" "$out" >&2
}
for ((s = 1; s <= sessions; ++s)); do
    echo "session $s of $sessions" >&2
    if [ -n "$earlier" ] && ((s % 2)); then session "$earlier"; fi
    session "$build"
    if [ -n "$earlier" ] && ! ((s % 2)); then session "$earlier"; fi
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
python3 - "$out" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
keys = ["toast_s", "spinner_s", "read_before_merge_s", "merge_to_saved_s", "saved_to_finished_s",
        "derivations_on_pull", "waited_on_pull", "derivations_after", "waited_after", "peer_add_s"]
for exe in dict.fromkeys(r["exe"] for r in rows):
    mine = [r for r in rows if r["exe"] == exe]
    print(f"{exe} ({len(mine)} pulls)")
    for k in keys:
        v = [r[k] for r in mine if r.get(k) is not None]
        if not v:
            continue
        print(f"  {k:22} median {statistics.median(v):7.2f}  min {min(v):7.2f}  max {max(v):7.2f}")
    ms = [m for r in mine for m in r["derivation_ms"]]
    if ms:
        print(f"  {'one derivation, ms':22} median {statistics.median(ms):7.0f}  min {min(ms):7.0f}  max {max(ms):7.0f}")
PY
