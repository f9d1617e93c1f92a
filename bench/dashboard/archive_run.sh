#!/usr/bin/env bash
# Dashboard archives: core exports a dashboard whose page names 1,000 media files (200 MiB of random bytes, as
# images are) and imports that archive into a second project, beside `zip -r` and `unzip` of the same folder in the
# same run. Prints both times, both ratios (goal: at most 1.25 times zip and unzip) and the growth of core's
# resident memory over the export and the import (goal: under 64 MiB).
#
#   bench/dashboard/archive_run.sh
#
# Settings (environment): BENCH_FILES (1000), BENCH_FILE_KIB (200), BUILD_DIR (default build-bench, a release
# build; BENCH_NO_BUILD=1 uses it as it is), BENCH_JOBS (3); PostgreSQL from CORE_TEST_PG_*, Redis, MQTT and etcd
# from CORE_TEST_* (source <(scripts/services.sh env)). The run uses a database of its own, dropped at the end.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
FILES="${BENCH_FILES:-1000}"
FILE_KIB="${BENCH_FILE_KIB:-200}"
BENCH_NAME=dashboard BENCH_PROJECT=dashbench BENCH_HTTP_TIMEOUT=600
BENCH_EXTRA_YAML='MediaLibraryPath: media'
source "$ROOT/bench/core_on_pg.sh"
for tool in zip unzip; do command -v "$tool" >/dev/null || { echo "bench: $tool is required" >&2; exit 1; }; done

# The second project, the import's target.
TARGET=dashbench2
curl -s -o "$WORK/reply2.json" -H "x-request-project: $TARGET" -H 'Content-Type: application/json' \
  -d '{"password":"Bench-Secret-1"}' "http://127.0.0.1:$PORT/core/register/admin"
TOKEN2="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$WORK/reply2.json")"

# The media folder: the files in ten subfolders, and a dashboard naming every one of them.
MEDIA="$WORK/files/media/$BENCH_PROJECT"
for d in $(seq 0 9); do mkdir -p "$MEDIA/d$d"; done
for i in $(seq 1 "$FILES"); do
  head -c $((FILE_KIB << 10)) /dev/urandom >"$MEDIA/d$((i % 10))/img$(printf %05d "$i").png"
done
sync
python3 - "$FILES" >"$WORK/dashboard.json" <<'PY'
import json, sys
n = int(sys.argv[1])
# The page travels as its JSON text.
print(json.dumps({"name": "bench", "data": json.dumps({"images": [f"img{i:05d}.png" for i in range(1, n + 1)]})}))
PY
ID="$(curl -s -H "x-request-project: $BENCH_PROJECT" -H "Authorization: $TOKEN" -H 'Content-Type: application/json' \
  --data-binary @"$WORK/dashboard.json" "http://127.0.0.1:$PORT/core/dashboard" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["InsertedID"])')"

# core: the export into a file, then the import of that file into the second project.
rss_watch
BASE="$RSS_BASE"
E0="$(now)"
curl -sf -o "$WORK/core.zip" -H "x-request-project: $BENCH_PROJECT" -H "Authorization: $TOKEN" \
  "http://127.0.0.1:$PORT/core/dashboard/export/$ID"
E1="$(now)"
I0="$(now)"
curl -sf -o "$WORK/import.json" -H "x-request-project: $TARGET" -H "Authorization: $TOKEN2" \
  -F "file=@$WORK/core.zip" "http://127.0.0.1:$PORT/core/dashboard/offlineImport"
I1="$(now)"
PEAK="$(rss_peak)"
ENTRIES="$(unzip -Z1 "$WORK/core.zip" | wc -l)"
IMPORTED="$(find "$WORK/files/media/$TARGET" -type f | wc -l)"

# The reference: zip -r and unzip of the same folder.
Z0="$(now)"
(cd "$MEDIA" && zip -qr "$WORK/ref.zip" .)
Z1="$(now)"
U0="$(now)"
unzip -q "$WORK/ref.zip" -d "$WORK/unzipped"
U1="$(now)"

python3 - "$E0" "$E1" "$I0" "$I1" "$Z0" "$Z1" "$U0" "$U1" "$BASE" "$PEAK" "$ENTRIES" "$IMPORTED" "$FILES" <<'PY'
import sys
e0, e1, i0, i1, z0, z1, u0, u1 = map(float, sys.argv[1:9])
base, peak, entries, imported, files = map(int, sys.argv[9:14])
exp, imp, zp, uz = e1 - e0, i1 - i0, z1 - z0, u1 - u0
print(f"files: {files}; archive entries: {entries} (the document and the files); files imported: {imported}")
print(f"core export: {exp:.2f} s; zip -r: {zp:.2f} s; ratio {exp / zp:.2f} (goal: at most 1.25) "
      f"{'ok' if exp / zp <= 1.25 else 'OVER'}")
print(f"core offline import: {imp:.2f} s; unzip: {uz:.2f} s; ratio {imp / uz:.2f} (goal: at most 1.25) "
      f"{'ok' if imp / uz <= 1.25 else 'OVER'}")
growth = (peak - base) / 1024
print(f"core resident memory: {base / 1024:.0f} MiB before, {peak / 1024:.0f} MiB at most, growth {growth:.0f} MiB "
      f"(goal: under 64) {'ok' if growth < 64 else 'OVER'}")
PY
