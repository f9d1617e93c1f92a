#!/usr/bin/env bash
# The media library's search over a library of BENCH_FILES (20,000) files: GET /core/mediaLibrary/find?name=x
# through the media module's route (token step, walk, JSON reply; in process, no transport) beside
# `find <root> -name '*x*'` over the same tree, in the same run. Prints the median time of each, the matches, and
# the ratio core/find (goal: 3 or less).
#
#   bench/media/find_run.sh
#
# Settings (environment): BENCH_FILES (20000), BENCH_RUNS (15), BUILD_DIR (build), BENCH_JOBS (3).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
FILES="${BENCH_FILES:-20000}"
RUNS="${BENCH_RUNS:-15}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
ninja -C "$BUILD_DIR" -j"${BENCH_JOBS:-3}" media_find_bench >/dev/null

WORK="$(mktemp -d /tmp/core-bench-find.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
PROJECT=bench
LIB="$WORK/files/mediaLibrary/$PROJECT"
mkdir -p "$WORK/files/builtin" "$LIB/userFiles/bench/自定义组件" "$LIB/userFiles/bench/驱动模板"
# 100 folders of 200 files each; about one name in ten holds an "x".
python3 - "$LIB" "$FILES" <<'PY'
import os, sys
lib, total = sys.argv[1], int(sys.argv[2])
per = 200
for i in range(total):
    d = os.path.join(lib, "folder%03d" % (i // per))
    if i % per == 0:
        os.makedirs(d, exist_ok=True)
    name = ("img%05d%s.png" % (i, "x" if i % 10 == 0 else ""))
    open(os.path.join(d, name), "w").close()
PY

read -r CORE_MS CORE_FOUND < <("$BUILD_DIR/bench/media/media_find_bench" "$WORK/files" "$PROJECT" x "$RUNS")
FIND_TIMES=()
for _ in $(seq 1 "$RUNS"); do
  t0=$(date +%s%N)
  FIND_FOUND=$(find "$WORK/files" -name '*x*' | wc -l)
  t1=$(date +%s%N)
  FIND_TIMES+=($(( (t1 - t0) / 1000 )))
done
FIND_US=$(printf '%s\n' "${FIND_TIMES[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
FIND_MS=$(awk -v u="$FIND_US" 'BEGIN {printf "%.2f", u / 1000}')
RATIO=$(awk -v c="$CORE_MS" -v f="$FIND_MS" 'BEGIN {printf "%.2f", c / f}')
echo "files: $FILES, runs: $RUNS"
echo "core find: ${CORE_MS} ms median, ${CORE_FOUND} entries"
echo "find(1):   ${FIND_MS} ms median, ${FIND_FOUND} paths"
echo "ratio core/find: $RATIO (goal: 3 or less)"
