#!/usr/bin/env bash
# `veltra verify` of many small files against a floor program run on the same files in the same
# invocation (bench/floor/verify_floor.cpp: stat + pread of the 64 KiB window + XXH3-64 on 8
# threads, the checks verify makes), warm cache; then how it scales from SMALL to LARGE files and
# its memory per entry. The target's case is SMALL files over SHARED_ASSETS (1,000) assets, a
# release the service can hold (it keeps at most 1,000 assets per release): each asset is the
# bytes of SMALL/1,000 files, which the index names through `asset`, so the release document is
# 1,000 assets long. The cases of one asset per file (SMALL and LARGE assets) cannot be published
# there; they stay as the stress of reading a release document 20 and 100 times that size.
#
# Usage: bench/verify_bench.sh [BUILD_DIR]       (a Release build; default build)
# SMALL (20,000) and LARGE (100,000) files of FILE_BYTES (4,096) in one folder, ROUNDS rounds (3),
# medians reported. BENCH_DIR is the scratch folder (removed at the end unless KEEP is set).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BENCH_DIR=${BENCH_DIR:-/tmp/veltra-verify-bench}
SMALL=${SMALL:-20000}
LARGE=${LARGE:-100000}
FILE_BYTES=${FILE_BYTES:-4096}
ROUNDS=${ROUNDS:-3}
SHARED_ASSETS=${SHARED_ASSETS:-1000}
CREATED=2024-05-01T10:00:00Z
MEASURE="python3 $PWD/bench/measure.py --quiet"

cmake --build "$BUILD" --target veltra veltra-bench-download veltra-bench-verify-floor \
  veltra-release-server >/dev/null
BIN=$PWD/$BUILD/bin

rm -rf "$BENCH_DIR" && mkdir -p "$BENCH_DIR"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$BENCH_DIR"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

# The LARGE release; the SMALL one holds hard links to its first SMALL files. Each game folder
# holds hard links to its release's files in "data", stamped with the release time.
python3 - "$BENCH_DIR/rel$LARGE" "$LARGE" "$FILE_BYTES" <<'PY'
import os, sys
folder, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(folder)
for i in range(count):
    with open(os.path.join(folder, f"v{i:06d}.bin"), "wb") as f:
        f.write(os.urandom(size))
PY
mkdir -p "$BENCH_DIR/rel$SMALL"
(cd "$BENCH_DIR/rel$LARGE" && ls | sed -n "1,${SMALL}p" | xargs -r ln -t "$BENCH_DIR/rel$SMALL")
for n in "$SMALL" "$LARGE"; do
  "$BIN/veltra-bench-download" index "$BENCH_DIR/rel$n" 1000000000 >/dev/null
  mkdir -p "$BENCH_DIR/game$n/data"
  (cd "$BENCH_DIR/rel$n" && ls | grep -v '^index.json$' | xargs -r ln -t "$BENCH_DIR/game$n/data")
  # The floor's list: path, size, modification time, digest (from the index).
  python3 - "$BENCH_DIR/rel$n/index.json" "$BENCH_DIR/game$n/data" "$FILE_BYTES" "$CREATED" \
    >"$BENCH_DIR/manifest$n.txt" <<'PY'
import datetime, json, sys
index, folder, size, created = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
t = int(datetime.datetime.fromisoformat(created.replace("Z", "+00:00")).timestamp())
for e in json.load(open(index)):
    print(f"{folder}/{e['name']}\t{size}\t{t}\t{e['hash']}")
PY
done
# The service-sized release: the first SHARED_ASSETS files as assets; file i of the game holds
# the bytes of asset i mod SHARED_ASSETS.
mkdir -p "$BENCH_DIR/relshared" "$BENCH_DIR/gameshared"
(cd "$BENCH_DIR/rel$LARGE" && ls | grep -v '^index.json$' | sed -n "1,${SHARED_ASSETS}p" |
  xargs -r ln -t "$BENCH_DIR/relshared")
"$BIN/veltra-bench-download" index "$BENCH_DIR/relshared" 1000000000 >/dev/null
python3 bench/shared_index.py "$BENCH_DIR/relshared" "$SMALL" "$BENCH_DIR/gameshared" \
  "$FILE_BYTES" "$CREATED" >"$BENCH_DIR/manifestshared.txt"
find "$BENCH_DIR/rel$LARGE" -name 'v*.bin' -exec touch -d "$CREATED" {} +

PORT=$(free_port)
API="http://127.0.0.1:$PORT"
serve() {
  if [ -n "$server_pid" ]; then kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; fi
  "$BIN/veltra-release-server" --root "$1" --port "$PORT" --created-at "$CREATED" >/dev/null &
  server_pid=$!
  for _ in $(seq 300); do curl -sf "$API/rate_limit" >/dev/null && return 0; sleep 0.1; done
  echo "server did not start" >&2; exit 1
}
export VELTRA_API_BASE_URL=$API VELTRA_REPOSITORY=owner/name VELTRA_ACCESS_TOKEN=bench-token

# verify N: one timed `veltra verify` of game N; prints "wall=S rss_kib=K".
verify() {
  local out; out=$($MEASURE "$BIN/veltra" --root "$BENCH_DIR/game$1" --json verify 2>&1 | tail -1)
  grep -q "code=0" <<<"$out" || { echo "veltra verify of $1 files did not pass: $out" >&2; exit 1; }
  echo "$out"
}
floor() {
  local out; out=$($MEASURE "$BIN/veltra-bench-verify-floor" "$BENCH_DIR/manifest$1.txt" 8 2>&1 | tail -1)
  grep -q "code=0" <<<"$out" || { echo "floor of $1 files did not pass: $out" >&2; exit 1; }
  echo "$out"
}

echo "machine: $(nproc) cores, $(sed -n 's/model name\s*: //p' /proc/cpuinfo | head -1), $(free -g | awk '/Mem/{print $2}') GB RAM"
results=$BENCH_DIR/results.txt
: >"$results"
for n in "$SMALL" "$LARGE" shared; do
  serve "$BENCH_DIR/rel$n"
  verify "$n" >/dev/null  # warms the cache (and the log folder)
  floor "$n" >/dev/null
  for r in $(seq "$ROUNDS"); do
    v=$(verify "$n"); f=$(floor "$n")
    # The local server's own time to answer the release document (it builds it per request).
    s=$(curl -sf -o /dev/null -w '%{time_total}' -H "Authorization: Bearer bench-token" \
      "$API/repos/owner/name/releases/tags/OBT")
    echo "$n $r $(field wall "$v") $(field rss_kib "$v") $(field wall "$f") $s" >>"$results"
  done
  # In-process: resident memory once the documents are read, and the peak while validating.
  d=$("$BIN/veltra-bench-download" validate "$API" "$BENCH_DIR/game$n" 1000000000)
  grep -q "ok=1" <<<"$d" || { echo "validation of $n files failed: $d" >&2; exit 1; }
  echo "$n mem $(field docs_kib "$d") $(field peak_kib "$d") $(field seconds "$d") $(field read_time "$d") $(field plan_time "$d")" >>"$results"
done

python3 - "$SMALL" "$LARGE" "$results" "$SHARED_ASSETS" <<'PY'
import statistics, sys
small, large, path, shared_assets = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
key = lambda text: text if text == "shared" else int(text)
runs, mem = {small: [], large: [], "shared": []}, {}
for line in open(path):
    f = line.split()
    if f[1] == "mem":
        mem[key(f[0])] = tuple(float(x) for x in f[2:7])
    else:
        runs[key(f[0])].append((float(f[2]), float(f[3]), float(f[4]), float(f[5])))
med = lambda n, k: statistics.median(r[k] for r in runs[n])
own = lambda n: statistics.median(r[0] - r[3] for r in runs[n])
title = lambda n: (f"{small:,} files over {shared_assets:,} assets" if n == "shared" else f"{n:,} files")
for n in (small, large, "shared"):
    print(f"{title(n)}, {len(runs[n])} rounds (seconds; server = the local server's answer to the release request):")
    for i, (v, rss, fl, srv) in enumerate(runs[n], 1):
        print(f"  round {i}: veltra verify {v:6.3f} (server {srv:5.3f})  floor {fl:6.3f}"
              f"  ratio {v/fl:5.2f}x, without the server's time {(v-srv)/fl:5.2f}x")
    print(f"  median:  veltra verify {med(n, 0):6.3f} (peak RSS {max(r[1] for r in runs[n])/1024:.1f} MiB)"
          f"  floor {med(n, 2):6.3f}  ratio {med(n, 0)/med(n, 2):.2f}x, without the server's time {own(n)/med(n, 2):.2f}x")
print(f"veltra verify {small:,} files over {shared_assets:,} assets / floor: {med('shared', 0)/med('shared', 2):5.2f}x"
      f"  (target <= 2; {own('shared')/med('shared', 2):.2f}x without the server's time; a release the service can hold)")
print(f"veltra verify {small:,} files as {small:,} assets / floor: {med(small, 0)/med(small, 2):5.2f}x  ("
      f"{own(small)/med(small, 2):.2f}x without the server's time; a release document {small // shared_assets} times"
      f" the largest the service holds)")
print(f"veltra verify {large:,} / {small:,} files:        {med(large, 0)/med(small, 0):5.2f}x  (target <= {large/small*1.2:.0f}; floor {med(large, 2)/med(small, 2):.2f}x)")
rss = lambda n: max(r[1] for r in runs[n])
print(f"peak RSS of veltra verify per added entry:  {(rss(large)-rss(small))*1024/(large-small):7.0f} bytes (documents included)")
for n in (small, large, "shared"):
    docs, peak, secs, read, plan = mem[n]
    print(f"{title(n)} in-process: {docs/1024:.1f} MiB once read, validation peak {peak/1024:.1f} MiB:"
          f" {(peak-docs)*1024/small if n == 'shared' else (peak-docs)*1024/n:.0f} bytes per entry beyond the read documents (target < 1024);"
          f" reading the documents {read:.3f} s (the server's answers included), planning {plan:.3f} s,"
          f" checking the files {secs - plan:.3f} s ({(secs - plan)/med(n, 2):.2f}x the floor's whole run)")
PY
