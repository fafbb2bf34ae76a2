#!/usr/bin/env bash
# Runs every benchmark that was built; each prints its own figures and ratios.
set -uo pipefail
build=${1:-build}
status=0
for b in "$build"/bench/*; do
  [[ -x "$b" && -f "$b" ]] || continue
  echo "== $(basename "$b")"
  "$b" || status=1
done
exit $status
