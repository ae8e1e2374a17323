#!/usr/bin/env bash
# The Windows stage of scripts/test: every test program of build-windows/ under wine64, then the
# end-to-end check of veltra.exe. Needs build/bin (Linux: the local release server) and
# build-windows/bin. Prints how long the stage took.
#
# The Windows tests cannot link the local release server; they are served by its Linux build over
# loopback: veltra-release-host starts one server per test on request, at the address exported as
# VELTRA_TEST_RELEASE_HOST (tests/support/served_release.h reads it).
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$(date +%s)

# A private Wine prefix for this run. wineserver is started persistent with its output detached:
# it inherits stdout, and a pipe waiting on it would never close. Both end on the way out.
export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/veltra-wine.XXXXXX)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C.UTF-8
host_pid=""
wine_done() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap wine_done EXIT
wineserver -p >/dev/null 2>&1 </dev/null
wine wineboot --init >/dev/null 2>&1 </dev/null
# Wine's null graphics driver: programs make their (never shown) windows, such as the hidden one
# that takes the session's end (WM_ENDSESSION), with or without a display, and nothing appears on
# one. It applies from the next wineserver on; wineboot then starts the prefix's own processes
# with their output detached (started by the first test instead, they would hold its pipes open).
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 </dev/null
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
wineserver -p >/dev/null 2>&1 </dev/null
wine wineboot >/dev/null 2>&1 </dev/null

build/bin/veltra-release-host >"$WINEPREFIX/release-host.out" 2>&1 </dev/null &
host_pid=$!
for _ in $(seq 600); do grep -q '^VELTRA_TEST_RELEASE_HOST=' "$WINEPREFIX/release-host.out" && break; sleep 0.1; done
VELTRA_TEST_RELEASE_HOST=$(sed -n 's/^VELTRA_TEST_RELEASE_HOST=//p' "$WINEPREFIX/release-host.out")
[ -n "$VELTRA_TEST_RELEASE_HOST" ] || { echo "veltra-release-host did not start: $(cat "$WINEPREFIX/release-host.out")" >&2; exit 1; }
export VELTRA_TEST_RELEASE_HOST

# Two at a time: with many Wine processes starting at once on a loaded machine, some never got
# going; a test that hangs fails after five minutes instead of holding up the run.
ctest --test-dir build-windows --output-on-failure -j 2 --timeout 300 "$@"
tests/windows/end_to_end.sh
echo "windows stage: $(( $(date +%s) - started )) s"
