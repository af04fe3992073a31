#!/bin/sh
# Runs one conformance case: run_case.sh SQ CASES_DIR NAME OUT_DIR
# Runs `sq NAME.nut` inside CASES_DIR, compares stdout+stderr byte for byte with
# NAME.out and the exit status with NAME.exit.
sq=$1 dir=$2 name=$3 outdir=$4
mkdir -p "$outdir" || exit 1
actual="$outdir/$name.actual"
cd "$dir" || exit 1
timeout 120 "$sq" "$name.nut" > "$actual" 2>&1
rc=$?
expected_rc=$(cat "$name.exit") || exit 1
status=0
if ! cmp -s "$actual" "$name.out"; then
    echo "output differs from $name.out (- expected, + actual):"
    diff -u "$name.out" "$actual" | head -n 80
    status=1
fi
if [ "$rc" != "$expected_rc" ]; then
    echo "exit status $rc, expected $expected_rc"
    status=1
fi
exit $status
