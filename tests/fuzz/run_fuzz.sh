#!/bin/bash
# run_fuzz.sh NAME FUZZER ARTIFACT_DIR CORPUS [fuzzer arguments and seed dirs...]
#
# A bounded fuzz run for CTest. New inputs go to the scratch corpus CORPUS;
# an input that crashes the target, times out or runs out of memory is kept
# in ARTIFACT_DIR as NAME-crash-<hash> (and the like), and the run fails
# naming it and the command that replays it.
set -uo pipefail
name=$1 fuzzer=$2 artifacts=$3 corpus=$4
shift 4
mkdir -p "$corpus" "$artifacts"
before=$(ls -1 "$artifacts")
"$fuzzer" -artifact_prefix="$artifacts/$name-" "$corpus" "$@"
rc=$?
if [ "$rc" -ne 0 ]; then
    echo "FAIL: $name exited with status $rc"
    kept=0
    for f in "$artifacts"/"$name"-*; do
        [ -e "$f" ] || continue
        grep -qxF -- "$(basename "$f")" <<<"$before" && continue
        echo "FAIL: input kept: $f"
        echo "      replay: $fuzzer $f"
        kept=1
    done
    [ "$kept" -eq 1 ] || echo "FAIL: no input was written (see the fuzzer's output above)"
    exit 1
fi
