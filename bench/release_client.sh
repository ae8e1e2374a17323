#!/usr/bin/env bash
# Throughput of the launcher's HTTP layer against curl, both fetching the same file from the
# local release server on 127.0.0.1 (disk to memory, file written to /dev/null or a temp file).
# Prints each rate and our ratio to curl. Usage: bench/release_client.sh [BUILD_DIR] [MEGABYTES]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mb=${2:-1000}
bin=$build/bin
work=$(mktemp -d)
trap 'kill "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir -p "$work/release"
head -c $((mb * 1000000)) /dev/urandom > "$work/release/big.bin"
echo '[]' > "$work/release/index.json"
port=$((20000 + RANDOM % 20000))
"$bin/veltra-release-server" --root "$work/release" --port "$port" > "$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q Serving "$work/server.log" 2>/dev/null && break; sleep 0.05; done
# Assets are numbered by name from 1: big.bin comes before index.json.
url="http://127.0.0.1:$port/storage/1/big.bin"

rate_curl() { curl -s -o "$1" -w '%{speed_download}' "$url" | awk '{printf "%.1f", $1 / 1e6}'; }
rate_ours() { "$bin/veltra-fetch" "$url" --out "$1" | awk '{print $8}'; }

for target in /dev/null "$work/out.bin"; do
  best_curl=0; best_ours=0
  for _ in 1 2 3; do
    c=$(rate_curl "$target"); o=$(rate_ours "$target")
    best_curl=$(awk -v a="$best_curl" -v b="$c" 'BEGIN{print (b>a)?b:a}')
    best_ours=$(awk -v a="$best_ours" -v b="$o" 'BEGIN{print (b>a)?b:a}')
  done
  printf '%-14s curl %8.1f MB/s   veltra %8.1f MB/s   ratio %.2f\n' "$(basename "$target")" \
    "$best_curl" "$best_ours" "$(awk -v a="$best_ours" -v b="$best_curl" 'BEGIN{print a/b}')"
done
