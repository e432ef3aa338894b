#!/bin/sh
# The tree follows its .clang-format: every C and C++ source of ours, with
# the formatting clang-format gives it (formatting only). Prints the files
# that differ and how to mend them.
# Usage: check-format.sh clang-format source-dir
set -u
format=$1
root=$2
cd "$root" || exit 1
files=$(find src tests tools bench fuzz -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) | sort)
bad=0
for f in $files; do
    if ! "$format" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
        echo "not formatted: $f"
        bad=1
    fi
done
if [ "$bad" -ne 0 ]; then
    echo "run: $format -i --style=file <file> (from $root)"
fi
exit "$bad"
