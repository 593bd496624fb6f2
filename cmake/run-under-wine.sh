#!/bin/sh
# Runs one Windows test program under Wine for ctest.
#
# Wine starts its helper processes (services, device drivers) from whichever
# program first needs them, and under a persistent wineserver they outlive
# it. Had they inherited ctest's output pipe, ctest would wait for that pipe
# to close until the test's time-out. So the program writes into a file of
# its own, shown once it ends.
output=$(mktemp "${TMPDIR:-/tmp}/simwire-wine.XXXXXX") || exit 1
show_output() {
  cat "$output"
  rm -f "$output"
}
trap 'show_output; exit 124' INT TERM
"${SIMWIRE_WINE:-wine}" "$@" >"$output" 2>&1 </dev/null
status=$?
# A program that dies of an unhandled exception hands it to Wine's debugger,
# and the exit status that comes back is not always a failure.
if [ "$status" -eq 0 ] && grep -q '^wine: Unhandled' "$output"; then
  echo "run-under-wine: the program died of an unhandled exception" >>"$output"
  status=1
fi
show_output
exit $status
