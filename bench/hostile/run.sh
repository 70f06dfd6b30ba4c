#!/bin/sh
# Opens the hostile probe files with each build of tessarn_hostile_probe given (say the one
# before a change and the one after), and with keepassxc-cli when it is installed, one process
# per open, interleaved; prints wall time, CPU time and peak memory of each whole process.
#   bench/hostile/run.sh <runs> <probe> [<other probe> ...]
# The files are made by the first probe in a temporary folder.
set -eu
runs=$1
shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
make=$1
probes="$*"
for spec in "attribute 16" "attribute 60" "attribute 120" "comment 32" "text 120"; do
    set -- $spec
    "$make" make "$1" "$2" "$dir/$1-$2MiB.kdbx"
done
"$make" kdf 2048 16 1 "$dir/argon2-2GiB-x16-1lane.kdbx"
"$make" kdf 64 512 1 "$dir/argon2-64MiB-x512-1lane.kdbx"
"$make" kdf 2048 4 1 "$dir/argon2-2GiB-x4-1lane.kdbx"
"$make" kdf 64 512 4 "$dir/argon2-64MiB-x512-4lanes.kdbx"
"$make" kdf 2048 16 4 "$dir/argon2-2GiB-x16-4lanes.kdbx"
for file in "$dir"/*.kdbx; do
    for run in $(seq "$runs"); do
        for probe in $probes; do
            /usr/bin/time -f "%e s wall, %U+%S s cpu, %M KiB peak" "$probe" open "$file" 2>&1 |
                tr '\n' '\t' | sed "s|$dir/||; s|^|$(basename "$probe")\t|"
            echo
        done
        if command -v keepassxc-cli >/dev/null; then
            printf 'keepassxc-cli\t%s\t' "$(basename "$file")"
            echo probe | /usr/bin/time -f "%e s wall, %U+%S s cpu, %M KiB peak" \
                keepassxc-cli ls -q "$file" 2>&1 >/dev/null | tail -1
        fi
    done
done
