#!/usr/bin/env bash
# The media library's extraction of a stored zip: PATCH /core/mediaLibrary/decompress through the media module's
# route (in process, no transport) over a zip of BENCH_FILES (2,000) files of 100 KiB (about 200 MiB), beside
# `unzip -q` of the same archive in the same run. Prints both times, the ratio core/unzip (goal: 1.5 or less) and
# the growth of core's resident memory peak (goal: under 64 MiB).
#
#   bench/media/archive_run.sh
#
# Settings (environment): BENCH_FILES (2000), BUILD_DIR (build), BENCH_JOBS (3).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
FILES="${BENCH_FILES:-2000}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
for tool in zip unzip python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is required" >&2; exit 1; }
done
ninja -C "$BUILD_DIR" -j"${BENCH_JOBS:-3}" media_archive_bench >/dev/null

WORK="$(mktemp -d /tmp/core-bench-archive.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
PROJECT=bench
LIB="$WORK/files/mediaLibrary/$PROJECT"
mkdir -p "$LIB" "$WORK/src/pics"
python3 - "$WORK/src/pics" "$FILES" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(100 * 1024))
PY
(cd "$WORK/src" && zip -q -r "$LIB/pics.zip" pics)
ARCHIVE_MIB=$(( $(stat -c %s "$LIB/pics.zip") >> 20 ))
sync

read -r CORE_MS GROWTH_KIB < <("$BUILD_DIR/bench/media/media_archive_bench" "$WORK/files" "$PROJECT" pics.zip)
mkdir -p "$WORK/unzip"
t0=$(date +%s%N)
unzip -q "$LIB/pics.zip" -d "$WORK/unzip"
t1=$(date +%s%N)
UNZIP_MS=$(awk -v n="$(( (t1 - t0) / 1000 ))" 'BEGIN {printf "%.1f", n / 1000}')
GOT=$(find "$LIB/pics" -type f | wc -l)
RATIO=$(awk -v c="$CORE_MS" -v u="$UNZIP_MS" 'BEGIN {printf "%.2f", c / u}')
echo "archive: ${ARCHIVE_MIB} MiB, ${FILES} files (${GOT} unpacked by core)"
echo "core decompress: ${CORE_MS} ms, resident peak growth $(( GROWTH_KIB / 1024 )) MiB (goal: under 64)"
echo "unzip -q:        ${UNZIP_MS} ms"
echo "ratio core/unzip: $RATIO (goal: 1.5 or less)"
