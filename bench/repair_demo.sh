#!/usr/bin/env bash
# Repair finds and fixes one flipped byte in a 3 GB file published in parts.
#
# Usage: bench/repair_demo.sh [BUILD_DIR]      (default build-release)
# Publishes a release holding one FILE_BYTES (3 GiB) file in parts of CHUNK bytes (the launcher's
# 2,000,000,000) on the local release server, installs it with `veltra update`, flips one byte in
# the middle of the file on disk, then runs `veltra verify --full` (it names the part, exit 3) and
# `veltra repair` (it downloads only that part), and checks the file is byte-exact again. Prints
# what storage sent for each step (the server's /__requests log). Not part of CI: it writes about
# 3 × FILE_BYTES to DEMO_DIR (removed at the end unless KEEP is set).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-release}
DEMO_DIR=${DEMO_DIR:-/tmp/veltra-repair-demo}
FILE_BYTES=${FILE_BYTES:-3221225472}
CHUNK=${CHUNK:-2000000000}
CREATED=2024-05-01T10:00:00Z

cmake --build "$BUILD" --target veltra veltra-publish veltra-release-server >/dev/null
BIN=$PWD/$BUILD/bin
rm -rf "$DEMO_DIR" && mkdir -p "$DEMO_DIR"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$DEMO_DIR"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

SRC=$DEMO_DIR/src GAME=$DEMO_DIR/game
mkdir -p "$SRC/bin_x64" "$SRC/data" "$GAME"
head -c "$FILE_BYTES" /dev/urandom >"$SRC/data/world.db"
head -c 1000000 /dev/urandom >"$SRC/bin_x64/gamehost.exe"
"$BIN/veltra-publish" build "$SRC" "$DEMO_DIR/out" --chunk-size "$CHUNK" >/dev/null
echo "release: data/world.db, $FILE_BYTES bytes in parts: $(cd "$DEMO_DIR/out/assets" && ls world.db.part_* | tr '\n' ' ')"

PORT=$(free_port)
API="http://127.0.0.1:$PORT"
"$BIN/veltra-release-server" --root "$DEMO_DIR/out/assets" --port "$PORT" --created-at "$CREATED" >/dev/null &
server_pid=$!
for _ in $(seq 300); do curl -sf "$API/rate_limit" >/dev/null && break; sleep 0.1; done
export VELTRA_API_BASE_URL=$API VELTRA_REPOSITORY=owner/name
veltra() { "$BIN/veltra" --root "$GAME" --chunk-size "$CHUNK" "$@"; }

# What storage sent since the request numbered $1, per asset and range.
sent_since() {
  curl -sf "$API/__requests" | python3 -c '
import json, sys
since = int(sys.argv[1])
total = 0
for r in json.load(sys.stdin)[since:]:
    if r["sent"] and not r["path"].endswith((".json", "OBT", "rate_limit")):
        total += r["sent"]
        name, rng, n = r["path"].rsplit("/", 1)[-1], r["range"] or "(all)", "{:,}".format(r["sent"])
        print("    %-24s range %-24s %14s bytes" % (name, rng, n))
print("    storage sent {:,} bytes in all".format(total))' "$1"
}
requests() { curl -sf "$API/__requests" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))'; }

echo "1. veltra update (install):"
n=$(requests)
veltra update >/dev/null
sent_since "$n"
cmp "$SRC/data/world.db" "$GAME/data/world.db" && echo "    installed byte-exact"

MIDDLE=$((FILE_BYTES / 2))
python3 - "$GAME/data/world.db" "$MIDDLE" <<'PY'
import sys
path, at = sys.argv[1], int(sys.argv[2])
with open(path, "r+b") as f:
    f.seek(at)
    b = f.read(1)
    f.seek(at)
    f.write(bytes([b[0] ^ 0x01]))
PY
echo "2. one byte flipped on disk at offset $MIDDLE (part $((MIDDLE / CHUNK + 1)))"

echo "3. veltra verify --full:"
set +e
veltra verify --full | sed 's/^/    /'
code=${PIPESTATUS[0]}
set -e
echo "    exit code $code (3: files differ)"
grep -h "Full check" "$GAME"/_appdata_/launcher/logs/* | tail -3 | sed 's/^/    log: /'
[ "$code" -eq 3 ] || { echo "verify --full should exit 3" >&2; exit 1; }

echo "4. veltra repair:"
n=$(requests)
veltra repair >/dev/null
sent_since "$n"
if cmp "$SRC/data/world.db" "$GAME/data/world.db"; then
  echo "    repaired byte-exact"
else
  echo "    NOT byte-exact after repair" >&2; exit 1
fi
