#!/bin/bash
# Whole processes side by side: ours (through the C interface, and the sync step) and
# keepassxc-cli on the same files, made by kdbxweb; interleaved rounds, medians of wall time and
# of peak resident memory (from /usr/bin/time). Every run must succeed: a failed run stops the
# benchmark instead of being timed.
#   bench/whole_process/run.sh BUILD_DIR [ROUNDS]     (default 7 rounds)
# Needs: keepassxc-cli, node with tests/interop/node_modules (npm ci there), /usr/bin/time, and
# the targets tessarn_ffi_cli, tessarn_merge_cli and tessarn_argon2_cli built in BUILD_DIR.
# VAULTS=DIR reuses vaults made before (make_vaults.js takes a minute or two).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build directory}" && pwd)
rounds=${2:-7}
pw="bench pass"
ffi="$build/bench/tessarn_ffi_cli"
merge="$build/bench/tessarn_merge_cli"
argon="$build/bench/tessarn_argon2_cli"
for tool in "$ffi" "$merge" "$argon" keepassxc-cli node /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
vaults=${VAULTS:-$work/vaults}
if [ ! -f "$vaults/remote.kdbx" ]; then
    echo "making vaults with kdbxweb in $vaults ..." >&2
    node "$here/make_vaults.js" "$vaults" "$pw"
fi
results="$work/results"
: >"$results"

# run NAME SIDE SETUP COMMAND...: SETUP (untimed) prepares the copy the command may change.
run() {
    local name=$1 side=$2 setup=$3
    shift 3
    eval "$setup"
    if ! /usr/bin/time -f "%e %M" -o "$work/time" "$@" <<<"$pw" >"$work/out" 2>"$work/err"; then
        echo "FAILED: $name ($side): $*" >&2
        cat "$work/err" >&2
        exit 1
    fi
    echo "$name $side $(tail -n 1 "$work/time")" >>"$results"
}

for ((r = 1; r <= rounds; ++r)); do
    echo "round $r of $rounds" >&2
    # Alternate which side goes first, so neither always finds the caches warm.
    for side in $( ((r % 2)) && echo "ours theirs" || echo "theirs ours"); do
        if [ "$side" = ours ]; then
            run argon2 base true "$argon"
            run open_default ours true "$ffi" open "$vaults/default.kdbx" "$pw"
            run open_10k ours true "$ffi" open "$vaults/large-10000.kdbx" "$pw"
            run open_50k ours true "$ffi" open "$vaults/large-50000.kdbx" "$pw"
            run save_10k ours "cp '$vaults/large-10000.kdbx' '$work/w.kdbx'" \
                "$ffi" add "$work/w.kdbx" "$pw"
            run merge_10k ours "cp '$vaults/local.kdbx' '$work/w.kdbx'" \
                "$merge" "$work/w.kdbx" "$vaults/remote.kdbx" "$vaults/ancestor.kdbx" "$pw"
        else
            run open_default theirs true keepassxc-cli ls -R -q "$vaults/default.kdbx"
            run open_10k theirs true keepassxc-cli ls -R -q "$vaults/large-10000.kdbx"
            run open_50k theirs true keepassxc-cli ls -R -q "$vaults/large-50000.kdbx"
            run save_10k theirs "cp '$vaults/large-10000.kdbx' '$work/w.kdbx'" \
                keepassxc-cli add -q -u bench "$work/w.kdbx" "Bench login"
            run merge_10k theirs "cp '$vaults/local.kdbx' '$work/w.kdbx'" \
                keepassxc-cli merge -q -s "$work/w.kdbx" "$vaults/remote.kdbx"
        fi
    done
done

python3 - "$results" "$rounds" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, side, secs, kb = line.split()
    rows.setdefault((name, side), []).append((float(secs), int(kb)))
def med(name, side, i):
    return statistics.median(v[i] for v in rows[(name, side)])
print(f"Medians of {sys.argv[2]} interleaved rounds (wall time; peak RSS from /usr/bin/time).\n")
print("| work | ours | keepassxc-cli | ratio |")
print("|---|---|---|---|")
labels = [("open_default", "open, default Argon2id (t=10, 64 MiB, p=4)"),
          ("open_10k", "open, 10,000 entries + 5,000 history versions, AES-KDF 1000 rounds"),
          ("save_10k", "open + save of the same (keepassxc-cli: add)"),
          ("merge_10k", "merge of two 10k copies, 1,000 changes each (opens + merge + save)")]
for key, label in labels:
    o, t = med(key, "ours", 0), med(key, "theirs", 0)
    print(f"| {label} | {o:.3f} s | {t:.3f} s | {o / t:.2f} |")
a = med("argon2", "base", 0)
o = med("open_default", "ours", 0)
print(f"| libargon2 alone, 4 threads (whole process) | {a:.3f} s | | ours / libargon2: {o / a:.2f} |")
for key, label in [("open_10k", "peak memory, open of the 10k vault"),
                   ("open_50k", "peak memory, open of the 50k vault"),
                   ("open_default", "peak memory, open with the default Argon2id")]:
    o, t = med(key, "ours", 1) / 1024, med(key, "theirs", 1) / 1024
    print(f"| {label} | {o:.0f} MiB | {t:.0f} MiB | {o / t:.2f} |")
PY
