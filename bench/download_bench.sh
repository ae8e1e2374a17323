#!/usr/bin/env bash
# Download throughput over loopback from the local release server: the engine (through
# veltra-bench-download) against aria2c -j4 and curl --parallel fetching the same part files
# from the same server in the same run, with each one's peak RSS; plus the disk's durable write
# speed (dd conv=fdatasync) for reference. Then validation of many files in files per second.
#
# Usage: bench/download_bench.sh [BUILD_DIR]
# Sizes: BIG_PARTS parts of CHUNK bytes (default 4 x 1,000,000,000), one whole file of
# WHOLE_MB MB (900; must stay below CHUNK), SMALL_COUNT files of SMALL_KIB KiB (2,000 x 64),
# VALIDATE_COUNT files (20,000); ROUNDS rounds of each comparison
# (3), reported one by one and as medians. BENCH_DIR is the scratch folder.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BENCH_DIR=${BENCH_DIR:-/tmp/veltra-bench}
CHUNK=${CHUNK:-1000000000}
BIG_PARTS=${BIG_PARTS:-4}
WHOLE_MB=${WHOLE_MB:-900}
SMALL_COUNT=${SMALL_COUNT:-2000}
SMALL_KIB=${SMALL_KIB:-64}
VALIDATE_COUNT=${VALIDATE_COUNT:-20000}
ROUNDS=${ROUNDS:-3}
CREATED=2024-05-01T10:00:00Z
MEASURE="python3 $PWD/bench/measure.py"

cmake --build "$BUILD" --target veltra-bench-download veltra-release-server >/dev/null
DRIVER=$PWD/$BUILD/bin/veltra-bench-download
SERVER=$PWD/$BUILD/bin/veltra-release-server
if ! command -v aria2c >/dev/null; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends aria2 >/dev/null 2>&1
fi

rm -rf "$BENCH_DIR" && mkdir -p "$BENCH_DIR"
server_pid=""
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true; rm -rf "$BENCH_DIR"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# serve FOLDER: (re)starts the server on PORT and sets API; the asset addresses stay the same.
PORT=$(free_port)
API="http://127.0.0.1:$PORT"
serve() {
  if [ -n "$server_pid" ]; then kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; fi
  "$SERVER" --root "$1" --port "$PORT" --created-at "$CREATED" >/dev/null &
  server_pid=$!
  for _ in $(seq 100); do curl -sf "$API/rate_limit" >/dev/null && return 0; sleep 0.1; done
  echo "server did not start" >&2; exit 1
}

# asset URLs and names of the release, one "url name" per line
assets() {
  curl -sf "$API/repos/owner/name/releases/tags/OBT" | python3 -c '
import json, sys
for a in json.load(sys.stdin)["assets"]:
    if a["name"] != "index.json": print(a["url"], a["name"])'
}

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

# settle: the previous writer's dirty pages go to disk before the next tool starts, so no tool
# pays for another's writeback (the freshly generated sources included).
settle() { sync; sleep 1; }

# run_tool NAME CMD...: one timed run of a downloader; prints "wall=S rss_kib=K code=C".
run_tool() {
  local name=$1; shift
  settle
  local out; out=$($MEASURE "$@" 2>&1 | tail -1)
  grep -q "code=0" <<<"$out" || { echo "$name failed: $out" >&2; exit 1; }
  echo "$out"
}

# compare LABEL FOLDER BYTES [dd]: ROUNDS rounds, each running the three downloaders (and with
# "dd" the disk's durable write speed for the same size) one after the other on the release
# served from FOLDER; prints every round and the medians. The server restarts before each tool
# so every tool starts with fresh rate-limit counts, and all three send the same token (the
# server counts token requests against the larger limit).
compare() {
  local label=$1 folder=$2 bytes=$3 with_dd=${4:-} auth="Authorization: Bearer bench-token"
  serve "$folder"
  assets >"$BENCH_DIR/assets.txt"
  awk '{print $1 "\n  out=" $2}' "$BENCH_DIR/assets.txt" >"$BENCH_DIR/aria2.txt"
  local curl_args=() url name
  while read -r url name; do curl_args+=(-o "$BENCH_DIR/out-curl/$name" "$url"); done <"$BENCH_DIR/assets.txt"
  local results=$BENCH_DIR/results.txt r
  : >"$results"
  for r in $(seq "$ROUNDS"); do
    serve "$folder"
    rm -rf "$BENCH_DIR/game"; mkdir -p "$BENCH_DIR/game"
    local v; v=$(run_tool veltra "$DRIVER" download "$API" "$BENCH_DIR/game" "$CHUNK")
    rm -rf "$BENCH_DIR/game"

    serve "$folder"
    rm -rf "$BENCH_DIR/out-aria2"; mkdir -p "$BENCH_DIR/out-aria2"
    local a; a=$(run_tool aria2c aria2c -q -j4 --header="Accept: application/octet-stream" --header="$auth" \
        -d "$BENCH_DIR/out-aria2" -i "$BENCH_DIR/aria2.txt" --allow-overwrite=true --auto-file-renaming=false)
    rm -rf "$BENCH_DIR/out-aria2"

    serve "$folder"
    rm -rf "$BENCH_DIR/out-curl"; mkdir -p "$BENCH_DIR/out-curl"
    local c; c=$(run_tool curl curl -sS -f -L --parallel --parallel-max 4 -H "Accept: application/octet-stream" \
        -H "$auth" "${curl_args[@]}")
    rm -rf "$BENCH_DIR/out-curl"

    local d="wall=0"
    if [ -n "$with_dd" ]; then
      d=$(run_tool dd dd if=/dev/zero of="$BENCH_DIR/dd.bin" bs=1000000 count=$((bytes / 1000000)) conv=fdatasync status=none)
      rm -f "$BENCH_DIR/dd.bin"
    fi
    echo "$(field wall "$v") $(field rss_kib "$v") $(field wall "$a") $(field rss_kib "$a") $(field wall "$c") $(field rss_kib "$c") $(field wall "$d")" >>"$results"
  done
  python3 - "$label" "$bytes" "$results" <<'PY2'
import statistics, sys
label, size, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rounds = [[float(x) for x in line.split()] for line in open(path)]
mb = lambda w: size / 1e6 / w
print(f"{label}: {size/1e6:.0f} MB, {len(rounds)} rounds (MB/s; ratios are veltra's speed over the other's)")
for i, (vw, vr, aw, ar, cw, cr, dw) in enumerate(rounds, 1):
    line = (f"  round {i}: veltra {mb(vw):7.1f}  aria2c {mb(aw):7.1f} ({aw/vw:.2f}x)"
            f"  curl {mb(cw):7.1f} ({cw/vw:.2f}x)")
    if dw: line += f"  dd {mb(dw):7.1f} ({dw/vw:.2f}x)"
    print(line)
med = lambda k: statistics.median(r[k] for r in rounds)
vw, aw, cw, dw = med(0), med(2), med(4), med(6)
print(f"  median:")
print(f"    veltra        {mb(vw):8.1f} MB/s  {vw:7.2f} s  peak RSS {max(r[1] for r in rounds)/1024:6.1f} MiB")
print(f"    aria2c -j4    {mb(aw):8.1f} MB/s  {aw:7.2f} s  peak RSS {max(r[3] for r in rounds)/1024:6.1f} MiB   veltra/aria2c = {aw/vw:.2f}x")
print(f"    curl parallel {mb(cw):8.1f} MB/s  {cw:7.2f} s  peak RSS {max(r[5] for r in rounds)/1024:6.1f} MiB   veltra/curl   = {cw/vw:.2f}x")
if dw:
    print(f"    dd fdatasync  {mb(dw):8.1f} MB/s  {dw:7.2f} s                          veltra/dd     = {dw/vw:.2f}x")
PY2
}

echo "machine: $(nproc) cores, $(sed -n 's/model name\s*: //p' /proc/cpuinfo | head -1), $(free -g | awk '/Mem/{print $2}') GB RAM"

# --- (a) one multi-part file ---------------------------------------------------------------
BIG="$BENCH_DIR/big"; mkdir -p "$BIG"
for i in $(seq "$BIG_PARTS"); do
  head -c "$CHUNK" /dev/urandom >"$BIG/game.pak.part_$i"
done
"$DRIVER" index "$BIG" "$CHUNK" >/dev/null
BIG_BYTES=$((CHUNK * BIG_PARTS))
compare "multi-part file ($BIG_PARTS parts)" "$BIG" "$BIG_BYTES" dd
rm -rf "$BIG"

# --- (a2) one large whole file (one asset, written through the whole-file path) ----------
WHOLE="$BENCH_DIR/whole"; mkdir -p "$WHOLE"
head -c $((WHOLE_MB * 1000000)) /dev/urandom >"$WHOLE/game.pak"
"$DRIVER" index "$WHOLE" "$CHUNK" >/dev/null
compare "one whole file" "$WHOLE" $((WHOLE_MB * 1000000)) dd
rm -rf "$WHOLE"

# --- (b) many small files ----------------------------------------------------------------
SMALL="$BENCH_DIR/small"; mkdir -p "$SMALL"
python3 - "$SMALL" "$SMALL_COUNT" "$SMALL_KIB" <<'PY'
import os, sys
folder, count, kib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(count):
    with open(os.path.join(folder, f"f{i:05d}.bin"), "wb") as f:
        f.write(os.urandom(kib * 1024))
PY
"$DRIVER" index "$SMALL" "$CHUNK" >/dev/null
compare "$SMALL_COUNT files of $SMALL_KIB KiB" "$SMALL" $((SMALL_COUNT * SMALL_KIB * 1024))
rm -rf "$SMALL"

# --- (c) validation ----------------------------------------------------------------------
VAL="$BENCH_DIR/val"; mkdir -p "$VAL"
python3 - "$VAL" "$VALIDATE_COUNT" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    with open(os.path.join(folder, f"v{i:05d}.bin"), "wb") as f:
        f.write(os.urandom(4096))
PY
"$DRIVER" index "$VAL" "$CHUNK" >/dev/null
serve "$VAL"
mkdir -p "$BENCH_DIR/game/data"
find "$VAL" -name 'v*.bin' -exec cp -t "$BENCH_DIR/game/data" {} +
find "$BENCH_DIR/game/data" -type f -exec touch -d "$CREATED" {} +
out=$("$DRIVER" validate "$API" "$BENCH_DIR/game" "$CHUNK")
grep -q "ok=1" <<<"$out" || { echo "validation failed: $out" >&2; exit 1; }
python3 -c "s=$(field seconds "$out"); print(f'validation: $VALIDATE_COUNT files in {s:.2f} s = {$VALIDATE_COUNT/s:,.0f} files/s')"
