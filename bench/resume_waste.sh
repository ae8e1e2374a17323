#!/usr/bin/env bash
# Stop + resume of one multi-part file: `veltra update` is stopped (Ctrl-C, its orderly stop)
# STOPS times, each time once storage has sent another STEP bytes in that run, then one run
# finishes it. Prints the bytes storage sent beyond the file's size, from the local server's
# request log ("sent" of every storage request), with storage refusing HEAD (as storage addresses
# signed for GET do) and, for comparison in the same invocation, with HEAD allowed.
#
# Usage: bench/resume_waste.sh [BUILD_DIR]       (default build)
# PARTS parts of PART bytes (4 x 24,000,000 = 96 MB), bodies throttled to RATE bytes/s each
# (8,000,000; the server paces each body in slices of 1/20 s) so that the stops land mid-part;
# STOPS (5) stops, each 0 to 50 ms after storage has sent STEP (15,000,000) more bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BENCH_DIR=${BENCH_DIR:-/tmp/veltra-resume-waste}
PARTS=${PARTS:-4}
PART=${PART:-24000000}
RATE=${RATE:-8000000}
STOPS=${STOPS:-5}
STEP=${STEP:-15000000}
CREATED=2024-05-01T10:00:00Z

cmake --build "$BUILD" --target veltra veltra-bench-download veltra-release-server >/dev/null
BIN=$PWD/$BUILD/bin
rm -rf "$BENCH_DIR" && mkdir -p "$BENCH_DIR/rel"
trap 'rm -rf "$BENCH_DIR"' EXIT
for i in $(seq "$PARTS"); do head -c "$PART" /dev/urandom >"$BENCH_DIR/rel/game.pak.part_$i"; done
"$BIN/veltra-bench-download" index "$BENCH_DIR/rel" "$PART" >/dev/null
cat "$BENCH_DIR"/rel/game.pak.part_* >"$BENCH_DIR/expected.pak"

python3 - "$BIN" "$BENCH_DIR" "$PART" "$PARTS" "$RATE" "$STOPS" "$STEP" "$CREATED" <<'PY'
import json, os, random, signal, socket, subprocess, sys, time, urllib.request, filecmp, shutil
bin_dir, work, part, parts, rate, stops, step, created = sys.argv[1:9]
part, parts, rate, stops, step = int(part), int(parts), int(rate), int(stops), int(step)
size = part * parts

rng = random.Random(7)

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def run(refuse_head):
    port = free_port()
    args = [f"{bin_dir}/veltra-release-server", "--root", f"{work}/rel", "--port", str(port),
            "--storage-port", "--created-at", created, "--throttle", str(rate)]
    if refuse_head:
        args.append("--refuse-head")
    server = subprocess.Popen(args, stdout=subprocess.DEVNULL)
    api = f"http://127.0.0.1:{port}"
    try:
        for _ in range(100):
            try:
                urllib.request.urlopen(api + "/rate_limit"); break
            except OSError:
                time.sleep(0.1)
        log = lambda: json.load(urllib.request.urlopen(api + "/__requests"))
        storage_sent = lambda: sum(r["sent"] for r in log() if r["path"].startswith("/storage/"))
        game = f"{work}/game"
        shutil.rmtree(game, ignore_errors=True); os.makedirs(game)
        env = dict(os.environ, VELTRA_API_BASE_URL=api, VELTRA_REPOSITORY="owner/name",
                   VELTRA_ACCESS_TOKEN="bench-token", VELTRA_CHUNK_SIZE=str(part))
        stopped_at = []
        for k in range(stops + 1):
            before = storage_sent()
            p = subprocess.Popen([f"{bin_dir}/veltra", "--root", game, "--json", "update"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if k < stops:
                while p.poll() is None and storage_sent() - before < step:
                    time.sleep(0.02)
                # A little later, so that the stop lands anywhere between two paced slices.
                time.sleep(rng.uniform(0, 0.05))
                if p.poll() is None:
                    p.send_signal(signal.SIGINT)
            code = p.wait(timeout=600)
            if k == stops and code != 0:
                raise SystemExit(f"the last run ended with {code}")
            if k < stops:
                # What the stopped run kept: the part lengths in its store.
                meta = f"{game}/_appdata_/launcher/chunks.meta"
                kept = 0
                if os.path.exists(meta):
                    for f in json.load(open(meta)).values():
                        kept += sum(c.get("length", 0) for c in f["chunks"].values())
                stopped_at.append((storage_sent(), kept))
        sent = storage_sent()
        ranged = sum(1 for r in log() if r["path"].startswith("/storage/") and r["range"])
        heads = sum(1 for r in log() if r["method"] == "HEAD")
        exact = filecmp.cmp(f"{game}/data/game.pak", f"{work}/expected.pak", shallow=False)
        return sent, stopped_at, ranged, heads, exact
    finally:
        server.send_signal(signal.SIGINT); server.wait()

print(f"one file of {parts} parts x {part:,} bytes = {size:,} bytes; bodies at {rate:,} bytes/s each;"
      f" {stops} stops, each after {step:,} more bytes from storage, then a run to the end")
results = {}
for refuse in (True, False):
    sent, stops_at, ranged, heads, exact = run(refuse)
    label = "storage refuses HEAD" if refuse else "HEAD allowed        "
    results[refuse] = sent - size
    print(f"  {label}: storage sent {sent:,} bytes = {sent - size:,} beyond the file"
          f" ({(sent - size) / 1e6:.2f} MB; target < 2 MB); ranged requests {ranged}, HEAD requests {heads};"
          f" byte-exact: {'yes' if exact else 'NO'}")
    for i, (sent_then, kept) in enumerate(stops_at, 1):
        print(f"    stop {i}: storage had sent {sent_then:,} bytes, the store kept {kept:,}:"
              f" {sent_then - kept:,} sent but not kept")
    if not exact:
        raise SystemExit("the file is not byte-exact")
PY
