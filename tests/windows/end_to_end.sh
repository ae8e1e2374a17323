#!/usr/bin/env bash
# The Windows build end to end, under Wine: veltra.exe brings a game root named in Cyrillic up to
# date from the local release server (its Linux build, over loopback), byte for byte and stamp for
# stamp as the Linux veltra does, with the access token sent to the API and never to the storage
# port; then `veltra.exe saves` lists a save with a Cyrillic name.
# Needs build/bin (Linux) and build-windows/bin, and a WINEPREFIX (scripts/test makes one).
set -euo pipefail
cd "$(dirname "$0")/../.."
linux=$PWD/build/bin
windows=$PWD/build-windows/bin

work=$(mktemp -d /tmp/veltra-e2e.XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "windows end-to-end: $*" >&2; exit 1; }

# A game: nested folders, Cyrillic and blank-containing names, a file published as parts.
game=$work/game
mkdir -p "$game/gamedata/config" "$game/Папка с модами/вложенная"
head -c 350000 /dev/urandom > "$game/big.bin"
printf 'hello\r\n' > "$game/gamedata/config/system.ltx"
printf 'привет' > "$game/Папка с модами/вложенная/файл мода.txt"
"$linux/veltra-publish" build --chunk-size 100000 "$game" "$work/release" >/dev/null

# A private repository: the token must reach the API (a public one is read anonymously through
# uncounted web addresses), and never the storage.
"$linux/veltra-release-server" --root "$work/release/assets" --storage-port --private >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 300); do grep -q '^Serving' "$work/server.out" && break; sleep 0.1; done
api=$(sed -n 's/^Serving .* at \(http:[^ ]*\).*/\1/p' "$work/server.out")
[ -n "$api" ] || fail "the release server did not start: $(cat "$work/server.out")"

export VELTRA_API_BASE_URL=$api VELTRA_REPOSITORY=owner/name VELTRA_CHUNK_SIZE=100000
export VELTRA_ACCESS_TOKEN=e2e-secret-token
mkdir "$work/linux" "$work/Игры"
"$linux/veltra" --root "$work/linux" update >"$work/linux.out" 2>&1 || fail "veltra update failed: $(cat "$work/linux.out")"
"$linux/veltra-fetch" --out "$work/linux-requests.json" "$api/__requests" >/dev/null
win_root="Z:$(printf '%s' "$work/Игры" | tr / '\\')"
wine "$windows/veltra.exe" --root "$win_root" update >"$work/wine.out" 2>&1 ||
  fail "veltra.exe update failed: $(cat "$work/wine.out")"

diff -r --exclude=_appdata_ "$work/linux" "$work/Игры" || fail "the files differ from the Linux run"
listing() { (cd "$1" && find . -path ./_appdata_ -prune -o -type f -printf '%P %s %T@\n' | sort); }
diff <(listing "$work/linux") <(listing "$work/Игры") || fail "sizes or stamps differ from the Linux run"
[ "$(listing "$work/Игры" | wc -l)" -eq 3 ] || fail "expected 3 game files"

# Both runs' requests: the token reached the API and never the storage port.
"$linux/veltra-fetch" --out "$work/requests.json" "$api/__requests" >/dev/null
entries() { grep -o '{[^}]*}' "$work/requests.json"; }
storage=$(entries | grep -c '"path":"/storage/' || true)
[ "$storage" -ge 8 ] || fail "expected both runs to download from storage, saw $storage requests"
leaked=$(entries | grep '"path":"/storage/' | grep -c '"authorization":true' || true)
[ "$leaked" -eq 0 ] || fail "the token reached the storage port $leaked times"
api_with_token=$(entries | grep -v '"path":"/storage/' | grep -c '"authorization":true' || true)
linux_api=$(grep -o '{[^}]*}' "$work/linux-requests.json" | grep -v '"path":"/storage/' | grep -c '"authorization":true' || true)
[ "$api_with_token" -gt "$linux_api" ] || fail "veltra.exe sent no token to the API"

# A save named in Cyrillic, as the game writes it (its UTF-8 name through the windows-1251 code
# page), listed under its real name.
mkdir -p "$work/Игры/_appdata_/savedgames"
stored=$(printf 'Сохранение №1' | iconv -f CP1251 -t UTF-8)
printf 'save' > "$work/Игры/_appdata_/savedgames/$stored.sav"
wine "$windows/veltra.exe" --root "$win_root" saves >"$work/saves.out" 2>&1 || fail "veltra.exe saves failed: $(cat "$work/saves.out")"
grep -q '^Сохранение №1 ' "$work/saves.out" || fail "veltra.exe saves did not list the save: $(cat "$work/saves.out")"

echo "windows end-to-end: veltra.exe matches the Linux run in a Cyrillic game root; the token stayed with the API"
