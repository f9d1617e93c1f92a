#!/usr/bin/env bash
# The backup archives: core downloads a backup holding BENCH_FILES_MIB of files (GET /core/backup/download/:id, the
# archive written into the reply while it is packed), without and with a password, beside `zip -rq` of the same
# folder; then uploads the plain archive into another project (POST /core/backup/upload, a streamed multipart form)
# beside `unzip -q` of it, all in the same run. Prints the times, their ratios (goals: the plain download within 1.2
# times `zip -rq`, the encrypted one within 2 times, the upload within 1.5 times `unzip -q`) and the growth of core's
# resident memory over each (goal: under 64 MiB).
#
#   bench/backup/archive_run.sh
#
# Settings (environment): BENCH_FILES_MIB (2048, in files of 32 MiB), BUILD_DIR (default build-bench, a release
# build; BENCH_NO_BUILD=1 uses it as it is), BENCH_JOBS (3); PostgreSQL from CORE_TEST_PG_*, Redis, MQTT and etcd
# from CORE_TEST_* (source <(scripts/services.sh env)). The run uses a database of its own on that server, dropped at
# the end; the files (about five times BENCH_FILES_MIB) lie in a folder under /tmp.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
FILES_MIB="${BENCH_FILES_MIB:-2048}"
for tool in zip unzip; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is required" >&2; exit 1; }
done
BENCH_NAME=bkarchive BENCH_PROJECT=bkarc BENCH_HTTP_TIMEOUT=1800
BENCH_EXTRA_YAML='MaxFreeDiskSpaceForBackup: 1'
source "$ROOT/bench/core_on_pg.sh"

call() { # method path [body] [project]: the reply body on stdout
  curl -s --max-time 60 -X "$1" -H "x-request-project: ${4:-$BENCH_PROJECT}" -H "Authorization: $TOKEN" \
    -H 'Content-Type: application/json' ${3:+-d "$3"} "http://127.0.0.1:$PORT$2"
}

# The project's file-server folder: random bytes (they do not compress, as backups of media mostly do not) in files
# of 32 MiB, in two subfolders; exported into a backup folder.
SRC="$WORK/files/$BENCH_PROJECT"
mkdir -p "$SRC/a" "$SRC/b"
for i in $(seq 1 $((FILES_MIB / 32))); do
  head -c $((32 << 20)) /dev/urandom >"$SRC/$([ $((i % 2)) = 0 ] && echo a || echo b)/f$i.bin"
done
QUERY='{"name":"bench","item":{"fileServer":true}}'
ENC="$(python3 -c 'import sys,urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$QUERY")"
ID="$(call GET "/core/backup/export?query=$ENC" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("id",""))')"
[ -n "$ID" ] || { echo "bench: the export was refused" >&2; exit 1; }
STATUS=running
for _ in $(seq 1 36000); do
  STATUS="$(call GET "/core/backup/$ID" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("status","running"))' \
    2>/dev/null || echo running)"
  [ "$STATUS" != running ] && break
  sleep 0.1
done
[ "$STATUS" = succeed ] || { echo "bench: the export ended \"$STATUS\"" >&2; exit 1; }
DIR="$WORK/backup/$BENCH_PROJECT/$ID"
rm -rf "$SRC"
sync

download() { # query suffix, output file: prints start, end, peak growth (KiB)
  rss_watch
  local base="$RSS_BASE" t0 t1 code
  t0="$(now)"
  code="$(curl -s --max-time 3600 -o "$2" -w '%{http_code}' -H "x-request-project: $BENCH_PROJECT" \
    -H "Authorization: $TOKEN" "http://127.0.0.1:$PORT/core/backup/download/$ID$1")"
  t1="$(now)"
  local peak; peak="$(rss_peak)"
  [ "$code" = 200 ] || { echo "bench: the download answered $code" >&2; exit 1; }
  echo "$t0 $t1 $((peak - base))"
}

read -r D0 D1 DG <<<"$(download "" "$WORK/plain.zip")"
unzip -tq "$WORK/plain.zip" >/dev/null || { echo "bench: the plain archive does not test" >&2; exit 1; }
read -r E0 E1 EG <<<"$(download "?password=bench" "$WORK/sealed.zip")"
rm -f "$WORK/sealed.zip"
Z0="$(now)"
(cd "$DIR" && zip -rq "$WORK/ref.zip" .)
Z1="$(now)"
rm -f "$WORK/ref.zip"

# The upload into a second project, beside unzip of the same archive.
OTHER=bkarq
curl -s -o "$WORK/reply2.json" -H "x-request-project: $OTHER" -H 'Content-Type: application/json' \
  -d '{"password":"Bench-Secret-1"}' "http://127.0.0.1:$PORT/core/register/admin"
OTOKEN="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$WORK/reply2.json")"
[ -n "$OTOKEN" ] || { echo "bench: no token for the second project" >&2; exit 1; }
rss_watch
UBASE="$RSS_BASE"
U0="$(now)"
UP="$(curl -s --max-time 3600 -X POST -H "x-request-project: $OTHER" -H "Authorization: $OTOKEN" \
  -F "file=@$WORK/plain.zip;type=application/zip" "http://127.0.0.1:$PORT/core/backup/upload")"
U1="$(now)"
UPEAK="$(rss_peak)"
case "$UP" in *'"OK"'*) ;; *) echo "bench: the upload answered $UP" >&2; exit 1 ;; esac
R0="$(now)"
unzip -q "$WORK/plain.zip" -d "$WORK/unzipped"
R1="$(now)"
rm -rf "$WORK/unzipped" "$WORK/plain.zip" "$WORK/backup/$OTHER"

python3 - "$FILES_MIB" "$D0" "$D1" "$DG" "$E0" "$E1" "$EG" "$Z0" "$Z1" "$U0" "$U1" "$((UPEAK - UBASE))" "$R0" "$R1" <<'PY'
import sys
a = sys.argv
mib = a[1]
plain, sealed, ref = float(a[3]) - float(a[2]), float(a[6]) - float(a[5]), float(a[9]) - float(a[8])
up, unz = float(a[11]) - float(a[10]), float(a[14]) - float(a[13])
def line(what, s, ref_s, goal):
  r = s / ref_s
  print(f"{what}: {s:.2f} s, {r:.2f} times the reference (goal: at most {goal}) {'ok' if r <= goal else 'OVER'}")
print(f"backup of {mib} MiB; zip -rq: {ref:.2f} s; unzip -q: {unz:.2f} s")
line("core download, plain", plain, ref, 1.2)
line("core download, password", sealed, ref, 2.0)
line("core upload", up, unz, 1.5)
for what, kib in (("plain download", a[4]), ("password download", a[7]), ("upload", a[12])):
  g = int(kib) / 1024
  print(f"core resident growth over the {what}: {g:.0f} MiB (goal: under 64) {'ok' if g < 64 else 'OVER'}")
PY
