#!/usr/bin/env bash
# Runs a Windows program of the cross-build under Wine: wine-run.sh WINE PROGRAM ARGS...
#
# Listing a test program's tests (ctest's discovery, --gtest_list_tests) is tried up to three
# times: twice in many runs of the Windows stage, a freshly started Wine process ended with 1 and
# no output at all before the program ran, and the whole stage failed on it. A listing has no side
# effects and real output tells a real failure, so only a silent failure is tried again; each try
# is reported. Everything else, test runs included, runs once, exactly as given.
wine=$1
shift
if [[ " $* " != *" --gtest_list_tests "* ]]; then
  exec "$wine" "$@"
fi
rc=0
for attempt in 1 2 3; do
  if out=$("$wine" "$@"); then
    printf '%s\n' "$out"
    exit 0
  else
    rc=$?
  fi
  if [ -n "$out" ]; then
    printf '%s\n' "$out"
    exit "$rc"
  fi
  echo "wine-run: listing the tests of $1 ended with $rc and no output (try $attempt of 3)" >&2
done
exit "$rc"
