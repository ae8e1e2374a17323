#!/usr/bin/env python3
"""Turns a folder of assets into a release of COUNT files that share them, the way a release
under the service's 1,000-asset limit can hold many files: file i (GAME/dNNN/fNNNNNN, 1,000 to a
folder) holds the bytes of asset i mod the asset count, and the index names it through `asset`.

Usage: shared_index.py FOLDER COUNT GAME [SIZE CREATED]
FOLDER holds the assets and an index.json of them (from `veltra-bench-download index`), which is
replaced by the shared one; GAME gets the files as hard links. With SIZE and CREATED (the release
time, ISO 8601), prints the floor program's list (path, size, time, digest) on stdout.
"""
import datetime
import json
import os
import sys

folder, count, game = sys.argv[1], int(sys.argv[2]), sys.argv[3]
manifest = len(sys.argv) > 5
if manifest:
    size, created = sys.argv[4], sys.argv[5]
    stamp = int(datetime.datetime.fromisoformat(created.replace("Z", "+00:00")).timestamp())
assets = json.load(open(os.path.join(folder, "index.json")))
files = []
for i in range(count):
    a = assets[i % len(assets)]
    d = f"d{i // 1000:03d}"
    files.append({"name": f"f{i:06d}", "hash": a["hash"], "directory": d, "asset": a["name"]})
    os.makedirs(os.path.join(game, d), exist_ok=True)
    os.link(os.path.join(folder, a["name"]), os.path.join(game, d, f"f{i:06d}"))
    if manifest:
        print(f"{game}/{d}/f{i:06d}\t{size}\t{stamp}\t{a['hash']}")
text = json.dumps({"version": 1, "files": files}, separators=(",", ":"))
with open(os.path.join(folder, "index.json"), "w") as f:
    f.write(text)
print(f"index: {count:,} entries, {len(text):,} bytes", file=sys.stderr)
