#!/usr/bin/env bash
# The per-request bounds, each hostile request beside its honest twin in the same run, printing the peak resident
# growth and the CPU time of both and their ratio:
#   - in process (bounds_bench, each case in a child of its own): the spreadsheet budget (a shared string copied
#     into 600 cells, 1.2 million empty shared strings, one sheet part named 20 times), 60 chunked-upload prepares
#     naming a folder of 1 MiB, the descriptors of 100 failed excel exports, and a dashboard import of 512 MiB of
#     zeros in a small archive beside one of incompressible bytes;
#   - against the record bench server (record_query_bench serve, BENCH_ROWS configuration records with live values):
#     GET /core/t/record with 12,000 "param-" keys beside the same query with one key (the server's VmHWM and its
#     utime+stime from /proc around each request).
#
#   bench/bounds/bounds_run.sh
#
# Settings (environment): BUILD_DIR (default build-bench, a release build; BENCH_NO_BUILD=1 uses it as it is),
# BENCH_ROWS (1005), BENCH_JOBS (3), CORE_CONFIG (configs/config.yaml); PostgreSQL from CORE_TEST_PG_*, Redis from
# CORE_TEST_REDIS_ADDR (source <(scripts/services.sh env)).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
ROWS="${BENCH_ROWS:-1005}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"
CONFIG="${CORE_CONFIG:-$ROOT/configs/config.yaml}"
for tool in cmake ninja curl python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is required" >&2; exit 1; }
done
source "$ROOT/bench/lib.sh"
if [ -z "${BENCH_NO_BUILD:-}" ]; then
  echo "bench: building bounds_bench and record_query_bench (release) in $BUILD_DIR" >&2
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$BUILD_DIR" -j"${BENCH_JOBS:-3}" bounds_bench record_query_bench >/dev/null
fi
WORK="$(mktemp -d /tmp/core-bench-bounds.XXXXXX)"
PIDS=()
trap bench_cleanup EXIT

"$BUILD_DIR/bench/bounds/bounds_bench" "$WORK/in-process"

PORT="$(free_port)"
BENCH_LIVE=1 BENCH_ROWS="$ROWS" "$BUILD_DIR/bench/record/record_query_bench" serve "$CONFIG" "$PORT" "$WORK/info" \
  >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
PIDS+=($SERVER_PID)
wait_port "$PORT"
for _ in $(seq 1 300); do [ -f "$WORK/info" ] && [ "$(wc -l <"$WORK/info")" -ge 4 ] && break; sleep 0.1; done
PROJECT="$(sed -n 1p "$WORK/info")"
TOKEN="$(sed -n 2p "$WORK/info")"

# The server's peak resident KiB and CPU ticks, then one request; prints "status peak_growth_kib cpu_ticks".
measure() {
  local hwm0 cpu0 hwm1 cpu1 code
  hwm0="$(awk '/^VmHWM:/ {print $2}' "/proc/$SERVER_PID/status")"
  cpu0="$(awk '{print $14 + $15}' "/proc/$SERVER_PID/stat")"
  code="$(curl -s -o "$WORK/reply" -w '%{http_code}' -H "Authorization: Bearer $TOKEN" -H "x-request-project: $PROJECT" \
    --get --data-urlencode "query@$1" "http://127.0.0.1:$PORT/core/t/record")"
  hwm1="$(awk '/^VmHWM:/ {print $2}' "/proc/$SERVER_PID/status")"
  cpu1="$(awk '{print $14 + $15}' "/proc/$SERVER_PID/stat")"
  echo "$code $((hwm1 - hwm0)) $((cpu1 - cpu0))"
}
python3 -c 'import json; print(json.dumps({"filter": {"param-t1": {"$gte": 0}}}))' >"$WORK/one.json"
python3 -c 'import json; print(json.dumps({"filter": {"param-p%d" % i: {"$gte": i} for i in range(12000)}}))' \
  >"$WORK/many.json"
honest="$(measure "$WORK/one.json")"
hostile="$(measure "$WORK/many.json")"
python3 - "$honest" "$hostile" "$(getconf CLK_TCK)" "$ROWS" <<'PY'
import sys
(hs, hg, hc), (xs, xg, xc) = (v.split() for v in sys.argv[1:3])
tck = float(sys.argv[3])
print("%-18s hostile %-38s %s  peak +%8.1f MiB  cpu %7.3f s" % ("live filter keys", "12,000 param- keys over %s records" % sys.argv[4], xs, int(xg) / 1024, int(xc) / tck))
print("%-18s honest  %-38s %s  peak +%8.1f MiB  cpu %7.3f s   ratio cpu %.2f" % ("", "one param- key", hs, int(hg) / 1024, int(hc) / tck, (int(xc) / max(int(hc), 1))))
PY
