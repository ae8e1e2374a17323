#!/usr/bin/env bash
# Download throughput over loopback from the local release server: the engine (through
# veltra-bench-download) against aria2c -j4 and curl --parallel fetching the same part files
# from the same server in the same run, with each one's peak RSS; plus the disk's durable write
# speed (dd conv=fdatasync) for reference. Then validation of many files in files per second.
#
# Usage: bench/download_bench.sh [BUILD_DIR]
# Sizes: BIG_PARTS parts of CHUNK bytes (default 4 x 1,000,000,000), SMALL_COUNT files of
# SMALL_KIB KiB (2,000 x 64), VALIDATE_COUNT files (20,000). BENCH_DIR is the scratch folder.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BENCH_DIR=${BENCH_DIR:-/tmp/veltra-bench}
CHUNK=${CHUNK:-1000000000}
BIG_PARTS=${BIG_PARTS:-4}
SMALL_COUNT=${SMALL_COUNT:-2000}
SMALL_KIB=${SMALL_KIB:-64}
VALIDATE_COUNT=${VALIDATE_COUNT:-20000}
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

# compare LABEL FOLDER BYTES: runs the three downloaders on the release served from FOLDER. The
# server restarts before each one so every tool starts with fresh rate-limit counts, and all
# three send the same token (the server counts token requests against the larger limit).
compare() {
  local label=$1 folder=$2 bytes=$3 auth="Authorization: Bearer bench-token"
  serve "$folder"
  assets >"$BENCH_DIR/assets.txt"
  awk '{print $1 "\n  out=" $2}' "$BENCH_DIR/assets.txt" >"$BENCH_DIR/aria2.txt"
  local curl_args=() url name
  while read -r url name; do curl_args+=(-o "$BENCH_DIR/out-curl/$name" "$url"); done <"$BENCH_DIR/assets.txt"

  rm -rf "$BENCH_DIR/game"; mkdir -p "$BENCH_DIR/game"
  local v; v=$($MEASURE "$DRIVER" download "$API" "$BENCH_DIR/game" "$CHUNK" 2>&1 | tr '\n' ' ')
  grep -q "ok=1" <<<"$v" || { echo "veltra download failed: $v" >&2; exit 1; }
  rm -rf "$BENCH_DIR/game"

  serve "$folder"
  rm -rf "$BENCH_DIR/out-aria2"; mkdir -p "$BENCH_DIR/out-aria2"
  local a; a=$($MEASURE aria2c -q -j4 --header="Accept: application/octet-stream" --header="$auth" \
      -d "$BENCH_DIR/out-aria2" -i "$BENCH_DIR/aria2.txt" --allow-overwrite=true --auto-file-renaming=false 2>&1 | tail -1)
  grep -q "code=0" <<<"$a" || { echo "aria2c failed: $a" >&2; exit 1; }
  rm -rf "$BENCH_DIR/out-aria2"

  serve "$folder"
  rm -rf "$BENCH_DIR/out-curl"; mkdir -p "$BENCH_DIR/out-curl"
  local c; c=$($MEASURE curl -sS -f -L --parallel --parallel-max 4 -H "Accept: application/octet-stream" -H "$auth" \
      "${curl_args[@]}" 2>&1 | tail -1)
  grep -q "code=0" <<<"$c" || { echo "curl failed: $c" >&2; exit 1; }
  rm -rf "$BENCH_DIR/out-curl"

  local vw aw cw
  vw=$(field wall "$v"); aw=$(field wall "$a"); cw=$(field wall "$c")
  python3 - "$label" "$bytes" "$vw" "$(field rss_kib "$v")" "$aw" "$(field rss_kib "$a")" "$cw" "$(field rss_kib "$c")" <<'PY'
import sys
label, size = sys.argv[1], int(sys.argv[2])
vw, vr, aw, ar, cw, cr = (float(x) for x in sys.argv[3:9])
mb = lambda w: size / 1e6 / w
print(f"{label}: {size/1e6:.0f} MB")
print(f"  veltra        {mb(vw):8.1f} MB/s  {vw:7.2f} s  peak RSS {vr/1024:6.1f} MiB")
print(f"  aria2c -j4    {mb(aw):8.1f} MB/s  {aw:7.2f} s  peak RSS {ar/1024:6.1f} MiB   veltra/aria2c = {aw/vw:.2f}x")
print(f"  curl parallel {mb(cw):8.1f} MB/s  {cw:7.2f} s  peak RSS {cr/1024:6.1f} MiB   veltra/curl   = {cw/vw:.2f}x")
PY
  LAST_VELTRA_MBS=$(python3 -c "print($bytes/1e6/$vw)")
}

echo "machine: $(nproc) cores, $(sed -n 's/model name\s*: //p' /proc/cpuinfo | head -1), $(free -g | awk '/Mem/{print $2}') GB RAM"

# --- (a) one multi-part file ---------------------------------------------------------------
BIG="$BENCH_DIR/big"; mkdir -p "$BIG"
for i in $(seq "$BIG_PARTS"); do
  head -c "$CHUNK" /dev/urandom >"$BIG/game.pak.part_$i"
done
"$DRIVER" index "$BIG" "$CHUNK" >/dev/null
BIG_BYTES=$((CHUNK * BIG_PARTS))
compare "multi-part file ($BIG_PARTS parts)" "$BIG" "$BIG_BYTES"
BIG_VELTRA=$LAST_VELTRA_MBS

DD_MB=$((BIG_BYTES / 1000000))
dd_out=$($MEASURE dd if=/dev/zero of="$BENCH_DIR/dd.bin" bs=1000000 count="$DD_MB" conv=fdatasync status=none 2>&1 | tail -1)
rm -f "$BENCH_DIR/dd.bin"
dd_mbs=$(python3 -c "print($DD_MB/$(field wall "$dd_out"))")
python3 -c "print(f'  dd conv=fdatasync {$dd_mbs:8.1f} MB/s   veltra/dd = {$BIG_VELTRA/$dd_mbs:.2f}x')"
rm -rf "$BIG"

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
