#!/bin/bash
# The sync steps on a 10,000-entry vault under the default key derivation (Argon2id, 10 passes,
# 64 MiB, 4 lanes): this build and, when given, an earlier build of the same program, beside
# keepassxc-cli's merge and save (add) of the same files, in interleaved rounds. Every run must
# succeed. Prints the medians of each side.
#   bench/sync/run.sh BUILD_DIR [ROUNDS] [EARLIER_BUILD_DIR]     (default 3 rounds)
# Needs the target tessarn_sync_bench in each build, keepassxc-cli and /usr/bin/time.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
rounds=${2:-3}
earlier=${3:-}
ours="$build/bench/tessarn_sync_bench"
for tool in "$ours" keepassxc-cli /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$ours" make "$work"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# peer NAME COMMAND...: one keepassxc-cli run on a fresh copy, wall time and peak memory.
peer() {
    local name=$1
    shift
    cp "$work/vault.kdbx" "$work/copy.kdbx"
    if ! /usr/bin/time -f "%e %M" -o "$work/time" "$@" <<<"pw" >"$work/out" 2>"$work/err"; then
        echo "FAILED: $name" >&2
        cat "$work/err" >&2
        exit 1
    fi
    echo "$name $(tail -n 1 "$work/time")" >>"$work/peer"
}

: >"$work/peer"
for ((r = 1; r <= rounds; ++r)); do
    echo "round $r of $rounds" >&2
    if [ -n "$earlier" ] && ((r % 2)); then
        "$earlier/bench/tessarn_sync_bench" run "$work" 1 >>"$work/earlier"
    fi
    "$ours" run "$work" 1 >>"$work/ours"
    if [ -n "$earlier" ] && ! ((r % 2)); then
        "$earlier/bench/tessarn_sync_bench" run "$work" 1 >>"$work/earlier"
    fi
    peer "keepassxc-cli merge -s (two opens, merge, save)" \
        keepassxc-cli merge -s -q "$work/copy.kdbx" "$work/remote.kdbx"
    peer "keepassxc-cli add (open, add, save)" keepassxc-cli add -q "$work/copy.kdbx" "New entry"
    peer "keepassxc-cli ls -R (open)" keepassxc-cli ls -R -q "$work/copy.kdbx"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

medians() {
    awk '
        /^step|^RSS|^\(/ { if ($1 == "RSS") rss[++n] = $0; next }
        {
            name = $1; for (i = 2; i <= NF - 3; ++i) name = name " " $i
            if (!(name in seen)) { seen[name] = 1; order[++k] = name }
            v[name, ++c[name]] = $(NF - 2); d[name] = $NF
        }
        END {
            for (j = 1; j <= k; ++j) {
                name = order[j]; m = c[name]
                for (a = 1; a <= m; ++a) x[a] = v[name, a]
                for (a = 1; a <= m; ++a) for (b = a + 1; b <= m; ++b) if (x[b] < x[a]) { t = x[a]; x[a] = x[b]; x[b] = t }
                printf "  %-48s %8.0f ms  (derivations on the path: %s)\n", name, x[int((m + 1) / 2)], d[name]
            }
            for (j = 1; j <= n; ++j) print "  " rss[j]
        }' "$1"
}
echo "this build:"
medians "$work/ours"
if [ -n "$earlier" ]; then
    echo "earlier build:"
    medians "$work/earlier"
fi
echo "keepassxc-cli (whole processes; wall s, peak KiB):"
awk '{ t = $(NF - 1); m = $NF; $NF = ""; $(NF) = ""; name = $0; sub(/ +[0-9.]+ *$/, "", name);
       all[name] = all[name] " " t; mem[name] = m } END { for (n in all) print "  " n ":" all[n] " s, " mem[n] " KiB" }' "$work/peer"
