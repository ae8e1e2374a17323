#!/usr/bin/env bash
# Peak memory of `veltra verify` on an index of ENTRIES (700,000) entries (index version 2, each
# entry naming one of ASSETS (1,000) small release assets through `asset`, so every entry plans),
# once on an empty game folder (a fresh install: every entry missing) and once on a folder where
# every file is in place (hard links). The index stays under the 64 MiB the launcher reads.
# Then `veltra update` on the empty folder: it reads and validates the same way, plans the run
# of 700,000 downloads and starts them; it is stopped (SIGINT, an orderly stop) after
# UPDATE_SECONDS (40), well after the run's set-up, and its peak RSS is reported the same way.
#
# Usage: bench/index_memory.sh [BUILD_DIR]      (a Release build; default build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BENCH_DIR=${BENCH_DIR:-/tmp/veltra-index-memory}
ENTRIES=${ENTRIES:-700000}
ASSETS=${ASSETS:-1000}
UPDATE_SECONDS=${UPDATE_SECONDS:-40}
CREATED=2024-05-01T10:00:00Z
MEASURE="python3 $PWD/bench/measure.py --quiet"

cmake --build "$BUILD" --target veltra veltra-bench-download veltra-release-server >/dev/null
BIN=$PWD/$BUILD/bin
rm -rf "$BENCH_DIR" && mkdir -p "$BENCH_DIR/rel" "$BENCH_DIR/fresh" "$BENCH_DIR/full"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$BENCH_DIR"
}
trap cleanup EXIT
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

python3 - "$BENCH_DIR/rel" "$ASSETS" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    with open(os.path.join(folder, f"a{i:04d}.bin"), "wb") as f:
        f.write(os.urandom(1024))
PY
# The assets' digests, from an index of the asset folder.
"$BIN/veltra-bench-download" index "$BENCH_DIR/rel" 1000000000 >/dev/null
python3 bench/shared_index.py "$BENCH_DIR/rel" "$ENTRIES" "$BENCH_DIR/full"
find "$BENCH_DIR/rel" -name 'a*.bin' -exec touch -d "$CREATED" {} +

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$BIN/veltra-release-server" --root "$BENCH_DIR/rel" --port "$port" --created-at "$CREATED" >/dev/null &
server_pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/rate_limit" >/dev/null && break; sleep 0.1; done
export VELTRA_API_BASE_URL=http://127.0.0.1:$port VELTRA_REPOSITORY=owner/name VELTRA_ACCESS_TOKEN=bench-token

echo "machine: $(nproc) cores, $(free -g | awk '/Mem/{print $2}') GB RAM"
for game in fresh full; do
  out=$($MEASURE "$BIN/veltra" --root "$BENCH_DIR/$game" --json verify 2>&1 | tail -1 || true)
  code=$(field code "$out")
  want=0; [ "$game" = fresh ] && want=3
  [ "$code" = "$want" ] || { echo "veltra verify ($game) ended with $code, not $want: $out" >&2; exit 1; }
  printf '%-6s veltra verify of %s entries: %6.2f s, peak RSS %6.1f MiB (target < 200 MB = 190.7 MiB)\n' \
    "$game" "$ENTRIES" "$(field wall "$out")" "$(python3 -c "print($(field rss_kib "$out")/1024)")"
done

# A fresh update: stopped in order after UPDATE_SECONDS (exit 3), or done (exit 0) if it was quick.
rm -rf "$BENCH_DIR/fresh" && mkdir -p "$BENCH_DIR/fresh"
out=$($MEASURE timeout --foreground --preserve-status -s INT "$UPDATE_SECONDS" "$BIN/veltra" --root "$BENCH_DIR/fresh" --json update 2>&1 | tail -1 || true)
code=$(field code "$out")
case "$code" in 0|3) ;; *) echo "veltra update (fresh) ended with $code: $out" >&2; exit 1 ;; esac
files=$(find "$BENCH_DIR/fresh" -path '*/_appdata_' -prune -o -type f -print | wc -l)
printf '%-6s veltra update of %s entries: %6.2f s (stopped: %s files downloaded), peak RSS %6.1f MiB (target < 200 MB = 190.7 MiB)\n' \
  "fresh" "$ENTRIES" "$(field wall "$out")" "$files" "$(python3 -c "print($(field rss_kib "$out")/1024)")"
