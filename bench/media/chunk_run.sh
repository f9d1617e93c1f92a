#!/usr/bin/env bash
# The media library's chunked upload through the whole process: a file of BENCH_MIB (1024) MiB sent as chunks of
# 8 MiB through POST /core/mediaLibrary/uploadChunk, four at once (curl), after POST /core/mediaLibrary/prepare,
# until prepare answers it uploaded and the assembled file matches. Prints the time, the throughput beside `cp` of
# the same file in the same run, and the growth of core's resident memory (the largest sample minus the one
# before; goal: under 100 MiB).
#
#   bench/media/chunk_run.sh
#
# Settings (environment): BENCH_MIB (1024), BUILD_DIR (default build-bench, a release build; BENCH_NO_BUILD=1 uses
# it as it is), BENCH_JOBS (3); PostgreSQL from CORE_TEST_PG_*, Redis, MQTT and etcd from CORE_TEST_*
# (source <(scripts/services.sh env)). About four times BENCH_MIB of disk under /tmp.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
MIB="${BENCH_MIB:-1024}"
CHUNK_MIB=8
BENCH_NAME=chunk BENCH_PROJECT=chunkbench BENCH_HTTP_TIMEOUT=600
BENCH_EXTRA_YAML='MediaLibraryPath: mediaLibrary'
source "$ROOT/bench/core_on_pg.sh"

call() { # method path [json body]: the reply body on stdout
  curl -s --max-time 60 -X "$1" -H "x-request-project: $BENCH_PROJECT" -H "Authorization: $TOKEN" \
    -H 'Content-Type: application/json' ${3:+-d "$3"} "http://127.0.0.1:$PORT$2"
}

SRC="$WORK/big.bin"
head -c $((MIB << 20)) /dev/urandom >"$SRC"
mkdir -p "$WORK/parts"
split -b "${CHUNK_MIB}M" -d -a 5 "$SRC" "$WORK/parts/p"
COUNT="$(find "$WORK/parts" -type f | wc -l)"
TOTAL="$(stat -c %s "$SRC")"
HASH="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
call POST /core/mediaLibrary/mkdir '{"catalog":"","dirName":"big"}' >/dev/null
prepare() {
  curl -s --max-time 60 -H "x-request-project: $BENCH_PROJECT" -H "Authorization: $TOKEN" \
    -F "fileSize=$TOTAL" -F "contentHash=$HASH" -F catalog=big "http://127.0.0.1:$PORT/core/mediaLibrary/prepare"
}
prepare >/dev/null
sync

# One chunk: its form fields and its bytes; a failure is written to $WORK/failed.
send() {
  local i=$1 start end reply
  start=$((i * (CHUNK_MIB << 20)))
  end=$((start + $(stat -c %s "$WORK/parts/p$(printf %05d "$i")")))
  reply="$(curl -s --max-time 300 -H "x-request-project: $BENCH_PROJECT" -H "Authorization: $TOKEN" \
    -F "fileHash=$HASH" -F "chunkName=big.bin_$i" -F "chunkNum=$COUNT" -F "start=$start" -F "end=$end" \
    -F "total=$TOTAL" -F "index=$i" -F fileName=big.bin -F "chunk=@$WORK/parts/p$(printf %05d "$i");filename=blob" \
    "http://127.0.0.1:$PORT/core/mediaLibrary/uploadChunk")"
  [ "$reply" = true ] || echo "chunk $i: $reply" >>"$WORK/failed"
}
export -f send
export WORK HASH COUNT TOTAL CHUNK_MIB PORT BENCH_PROJECT TOKEN

rss_watch
BASE="$RSS_BASE"
T0="$(now)"
seq 0 $((COUNT - 1)) | xargs -P 4 -I{} bash -c 'send {}'
DONE="$(prepare | python3 -c 'import json,sys; print(json.load(sys.stdin).get("uploaded", False))')"
T1="$(now)"
PEAK="$(rss_peak)"
[ ! -e "$WORK/failed" ] || { echo "bench: chunks failed:" >&2; head -5 "$WORK/failed" >&2; exit 1; }
[ "$DONE" = True ] || { echo "bench: prepare does not report the file uploaded" >&2; exit 1; }
cmp -s "$SRC" "$WORK/files/mediaLibrary/$BENCH_PROJECT/big/big.bin" ||
  { echo "bench: the assembled file differs from the one sent" >&2; exit 1; }
rm -rf "$WORK/parts"

P0="$(now)"
cp "$SRC" "$WORK/copy.bin"
sync "$WORK/copy.bin"
P1="$(now)"

python3 - "$MIB" "$COUNT" "$T0" "$T1" "$P0" "$P1" "$BASE" "$PEAK" <<'PY'
import sys
mib, count = int(sys.argv[1]), int(sys.argv[2])
core_s = float(sys.argv[4]) - float(sys.argv[3])
cp_s = float(sys.argv[6]) - float(sys.argv[5])
base, peak = int(sys.argv[7]), int(sys.argv[8])
print(f"core chunked upload: {mib} MiB in {count} chunks, four at once: {core_s:.2f} s ({mib / core_s:.0f} MiB/s)")
print(f"cp of the same file: {cp_s:.2f} s ({mib / cp_s:.0f} MiB/s); ratio core/cp {core_s / cp_s:.1f}")
growth = (peak - base) / 1024
print(f"core resident memory: {base / 1024:.0f} MiB before, {peak / 1024:.0f} MiB at most, growth {growth:.0f} MiB "
      f"(goal: under 100) {'ok' if growth < 100 else 'OVER'}")
PY
