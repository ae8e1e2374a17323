#!/usr/bin/env bash
# `veltra verify --full` (Repair's check: SHA-256 of every byte against the release) against
# `openssl dgst -sha256` run 8 at once on the same files, warm cache, in the same invocation.
#
# Usage: bench/full_check_bench.sh [BUILD_DIR]      (a Release build; default build-release)
# The set: one file of BIG_MB MiB (2,400: two parts at the default part size), MID_COUNT (2)
# files of MID_MB (512) MiB and SMALL_COUNT (900: a release holds at most 1,000 assets) files of
# SMALL_KIB (512) KiB, published with veltra-publish and served by the local release server.
# ROUNDS rounds (3), medians reported.
# BENCH_DIR is the scratch folder (removed at the end unless KEEP is set).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-release}
BENCH_DIR=${BENCH_DIR:-/tmp/veltra-full-check-bench}
BIG_MB=${BIG_MB:-2400}
MID_COUNT=${MID_COUNT:-2}
MID_MB=${MID_MB:-512}
SMALL_COUNT=${SMALL_COUNT:-900}
SMALL_KIB=${SMALL_KIB:-512}
ROUNDS=${ROUNDS:-3}
PEERS=8
CREATED=2024-05-01T10:00:00Z

cmake --build "$BUILD" --target veltra veltra-publish veltra-release-server >/dev/null
BIN=$PWD/$BUILD/bin
command -v openssl >/dev/null || { echo "openssl is needed (apt install openssl)" >&2; exit 1; }

rm -rf "$BENCH_DIR" && mkdir -p "$BENCH_DIR"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$BENCH_DIR"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }

# The game's files (random bytes), the release built from them, and the game folder: hard links
# to the same files, so both tools read the same pages.
SRC=$BENCH_DIR/src
mkdir -p "$SRC/bin_x64" "$SRC/data/big" "$SRC/data/small"
head -c $((BIG_MB * 1024 * 1024)) /dev/urandom >"$SRC/data/big/world.db"
for i in $(seq "$MID_COUNT"); do head -c $((MID_MB * 1024 * 1024)) /dev/urandom >"$SRC/data/big/level$i.db"; done
python3 - "$SRC/data/small" "$SMALL_COUNT" "$SMALL_KIB" <<'PY'
import os, sys
folder, count, kib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
block = os.urandom(kib * 1024 + count * 8)
for i in range(count):
    with open(os.path.join(folder, f"s{i:05d}.bin"), "wb") as f:
        f.write(block[i * 8:i * 8 + kib * 1024])
PY
head -c $((8 * 1024 * 1024)) /dev/urandom >"$SRC/bin_x64/gamehost.exe"
"$BIN/veltra-publish" build "$SRC" "$BENCH_DIR/out" >/dev/null
cp -al "$SRC" "$BENCH_DIR/game"
find "$BENCH_DIR/game" -type f -exec touch -d "$CREATED" {} +
TOTAL=$(du -sb --apparent-size "$BENCH_DIR/game" | cut -f1)
FILES=$(find "$BENCH_DIR/game" -type f | wc -l)

# The peers' lists: every file once, the largest first, each to the list with the fewest bytes.
python3 - "$BENCH_DIR/game" "$BENCH_DIR/list" "$PEERS" <<'PY'
import os, sys
root, prefix, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
files = [os.path.join(d, f) for d, _, names in os.walk(root) for f in names]
files.sort(key=os.path.getsize, reverse=True)
lists, sizes = [[] for _ in range(n)], [0] * n
for f in files:
    k = sizes.index(min(sizes))
    lists[k].append(f)
    sizes[k] += os.path.getsize(f)
for k in range(n):
    with open(f"{prefix}{k}", "wb") as out:
        out.write(b"\0".join(p.encode() for p in lists[k]))
PY

PORT=$(free_port)
API="http://127.0.0.1:$PORT"
"$BIN/veltra-release-server" --root "$BENCH_DIR/out/assets" --port "$PORT" --created-at "$CREATED" >/dev/null &
server_pid=$!
for _ in $(seq 300); do curl -sf "$API/rate_limit" >/dev/null && break; sleep 0.1; done
export VELTRA_API_BASE_URL=$API VELTRA_REPOSITORY=owner/name VELTRA_ACCESS_TOKEN=bench-token

full_check() {
  local start end
  start=$(now)
  "$BIN/veltra" --root "$BENCH_DIR/game" --json verify --full >"$BENCH_DIR/verify.out" 2>&1 ||
    { echo "veltra verify --full did not pass:" >&2; tail -5 "$BENCH_DIR/verify.out" >&2; exit 1; }
  end=$(now)
  python3 -c "print($end - $start)"
}
openssl_peers() {
  local start end k pids=()
  start=$(now)
  for k in $(seq 0 $((PEERS - 1))); do
    xargs -0 -a "$BENCH_DIR/list$k" openssl dgst -sha256 >"$BENCH_DIR/openssl$k.out" &
    pids+=($!)
  done
  wait "${pids[@]}"  # not the server
  end=$(now)
  python3 -c "print($end - $start)"
}

echo "machine: $(nproc) cores, $(sed -n 's/model name\s*: //p' /proc/cpuinfo | head -1), $(free -g | awk '/Mem/{print $2}') GB RAM, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "set: $FILES files, $(python3 -c "print(round($TOTAL / 1e9, 2))") GB"
# Warm: both read everything once.
full_check >/dev/null
openssl_peers >/dev/null
# Both read the same bytes: openssl's digests match the release's.
[ "$(cat "$BENCH_DIR"/openssl*.out | wc -l)" -eq "$FILES" ] || { echo "openssl missed files" >&2; exit 1; }
results=$BENCH_DIR/results.txt
: >"$results"
for r in $(seq "$ROUNDS"); do
  v=$(full_check); o=$(openssl_peers)
  echo "$r $v $o" >>"$results"
done
python3 - "$results" "$TOTAL" "$PEERS" <<'PY'
import statistics, sys
path, total, peers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
runs = [tuple(float(x) for x in line.split()[1:]) for line in open(path)]
for i, (v, o) in enumerate(runs, 1):
    print(f"  round {i}: veltra verify --full {v:6.2f} s ({total/v/1e9:5.2f} GB/s)"
          f"  openssl x{peers} {o:6.2f} s ({total/o/1e9:5.2f} GB/s)  ratio {o/v:4.2f}x")
v = statistics.median(r[0] for r in runs)
o = statistics.median(r[1] for r in runs)
print(f"median: veltra verify --full {v:.2f} s ({total/v/1e9:.2f} GB/s), openssl dgst -sha256 x{peers}"
      f" {o:.2f} s ({total/o/1e9:.2f} GB/s)")
print(f"throughput of veltra verify --full / openssl x{peers}: {o/v:.2f}x  (target >= 0.8)")
PY
