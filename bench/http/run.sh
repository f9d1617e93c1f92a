#!/usr/bin/env bash
# HTTP throughput: wrk against GET /core/time through core's whole middleware chain, and, in the same run and with the
# same connections and threads, against nginx serving a small static file on this machine. Prints both throughputs,
# their ratio and the p99 latencies. Beside it, a small unary gRPC method through the whole unary chain
# (core.AppService/Get answering the time) from BENCH_CONNECTIONS clients with one call in flight each, driven
# asynchronously by as many threads as wrk has (BENCH_GRPC_CLIENT_THREADS, default BENCH_THREADS) on wrk's processors,
# each client on a connection of its own and then all on one, with core's processor time per call (utime + stime from
# /proc over the measured window) for it and for GET /core/time, and the load's own beside.
# Then handlers that block, with BENCH_BLOCKING_CONNECTIONS (256) connections: one that sleeps 2 ms and one that makes
# a PostgreSQL round trip (SELECT 1 over libpq against CORE_TEST_PG_* / 127.0.0.1:55432), each served twice: by the
# transport's own design (handlers on the loops, spare threads lent to held loops; the lent and starved counts of
# /core/pprof/vars are printed) and by a bounded handler pool beside non-blocking loops of the same thread count.
#
#   bench/http/run.sh [--ratelimit]
#
# Settings (environment): BENCH_DURATION (default 30s), BENCH_CONNECTIONS (64), BENCH_THREADS (4),
# BENCH_BLOCKING_CONNECTIONS (256), BUILD_DIR (default build-bench, a release build; BENCH_NO_BUILD=1 uses it as it
# is), BENCH_JOBS (3, the build's parallel jobs), CORE_CONFIG (default configs/config.yaml); BENCH_IO_THREADS and
# BENCH_WORKERS set the server's event
# loops and spare threads (default: the server's own); BENCH_SKIP_BLOCKING=1 leaves the blocking handlers out.
# The load generator must not take the servers' processors: on a machine of at least twice BENCH_THREADS processors,
# wrk runs on the last BENCH_THREADS of them and both servers on the others, each with one worker (nginx) or one
# event loop (core, its default) per processor it is given. BENCH_PIN=0 runs all three anywhere.
# --ratelimit turns the per-project rate limit on (one Redis script per request; Redis from the configuration,
# e.g. `scripts/services.sh start redis`).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
DURATION="${BENCH_DURATION:-30s}"
CONNECTIONS="${BENCH_CONNECTIONS:-64}"
THREADS="${BENCH_THREADS:-4}"
ALL_CPUS="$(nproc)"
SERVER_ON=() WRK_ON=()
SERVER_CPUS="$ALL_CPUS"
if [ "${BENCH_PIN:-1}" != 0 ] && [ "$ALL_CPUS" -ge $((THREADS * 2)) ]; then
  # nproc counts the processors this shell may use; pin within them, by their own numbers.
  mapfile -t usable < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
  SERVER_CPUS=$((${#usable[@]} - THREADS))
  server_list="$(IFS=,; echo "${usable[*]:0:$SERVER_CPUS}")"
  wrk_list="$(IFS=,; echo "${usable[*]:$SERVER_CPUS}")"
  SERVER_ON=(taskset -c "$server_list")
  WRK_ON=(taskset -c "$wrk_list")
  echo "bench: servers on processors $server_list, wrk on $wrk_list" >&2
fi
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"
CONFIG="${CORE_CONFIG:-$ROOT/configs/config.yaml}"
MODE=""
[ "${1:-}" = "--ratelimit" ] && MODE=ratelimit

for tool in wrk nginx cmake ninja; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is required" >&2; exit 1; }
done

source "$ROOT/bench/lib.sh"
bench_setup core-bench-http

PG_INFO="host=${CORE_TEST_PG_HOST:-127.0.0.1} port=${CORE_TEST_PG_PORT:-55432} user=${CORE_TEST_PG_USER:-core} password=${CORE_TEST_PG_PASSWORD:-core} dbname=${CORE_TEST_PG_DB:-core}"
CORE_PORT="$(free_port)"
GRPC_PORT="$(free_port)"
BENCH_PG="$PG_INFO" BENCH_GRPC_PORT="$GRPC_PORT" "${SERVER_ON[@]}" "$BUILD_DIR/bench/http/http_bench_server" "$CONFIG" "$CORE_PORT" $MODE \
  >"$WORK/core.log" 2>&1 &
CORE_PID=$!
PIDS+=($CORE_PID)
wait_port "$CORE_PORT"

# nginx: its own configuration, files and logs in the temp folder, on a loopback port.
NGINX_PORT="$(free_port)"
mkdir -p "$WORK/www" "$WORK/nginx"
printf '%s' "$(date +%s%3N)" >"$WORK/www/time"
RUN_USER=""
[ "$(id -u)" -eq 0 ] && RUN_USER="user root;"
cat >"$WORK/nginx/nginx.conf" <<EOF
$RUN_USER
worker_processes $SERVER_CPUS;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 10000000;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  default_type application/json;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
  }
}
EOF
"${SERVER_ON[@]}" nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" >"$WORK/nginx/stdout.log" 2>&1 &
PIDS+=($!)
wait_port "$NGINX_PORT"

for url in "http://127.0.0.1:$CORE_PORT/core/time" "http://127.0.0.1:$NGINX_PORT/time"; do
  code="$(curl -s -o /dev/null -w '%{http_code}' "$url")"
  [ "$code" = 200 ] || { echo "bench: $url answers $code" >&2; exit 1; }
done

run_wrk() {  # url name
  echo "bench: wrk -t$THREADS -c$CONNECTIONS -d$DURATION $1" >&2
  "${WRK_ON[@]}" wrk -t"$THREADS" -c"$CONNECTIONS" -d5s "$1" >/dev/null  # warm-up
  "${WRK_ON[@]}" wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$1" >"$WORK/$2.txt"
  cat "$WORK/$2.txt" >&2
}
counters() {
  curl -s "http://127.0.0.1:$1/core/pprof/vars" | python3 -c 'import json,sys; t=json.load(sys.stdin).get("transport",{}); print("lent %s starved %s" % (t.get("lent"), t.get("starved")))'
}
# No handler of GET /core/time blocks: a spare lent during its run is one the loops did not need.
core_before="$(counters "$CORE_PORT")"
"${WRK_ON[@]}" wrk -t"$THREADS" -c"$CONNECTIONS" -d5s "http://127.0.0.1:$CORE_PORT/core/time" >/dev/null  # warm-up
ticks0="$(process_ticks "$CORE_PID")"
"${WRK_ON[@]}" wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "http://127.0.0.1:$CORE_PORT/core/time" \
  >"$WORK/core.txt"
ticks1="$(process_ticks "$CORE_PID")"
cat "$WORK/core.txt" >&2
core_counters="$core_before -> $(counters "$CORE_PORT")"
CORE_CPU_US="$(per_call_us "$ticks0" "$ticks1" "$(awk '/requests in/ {print $1}' "$WORK/core.txt")")"
for connection in separate shared; do
  echo "bench: grpc AppService/Get, $CONNECTIONS clients, $connection connections" >&2
  BENCH_GRPC_CLIENT_THREADS="${BENCH_GRPC_CLIENT_THREADS:-$THREADS}" "${WRK_ON[@]}" \
    "$BUILD_DIR/bench/http/http_bench_server" grpc-load "$GRPC_PORT" "${DURATION%s}" "$CONNECTIONS" \
    "$connection" "$CORE_PID" >"$WORK/grpc-$connection.txt" || true  # the failures are in its line
done
run_wrk "http://127.0.0.1:$NGINX_PORT/time" nginx

rps() { awk '/^Requests\/sec:/ {print $2}' "$WORK/$1.txt"; }
p99() { awk '$1 == "99%" {print $2}' "$WORK/$1.txt"; }
errors() {
  awk '/Non-2xx or 3xx responses:/ {n += $NF} /Socket errors:/ {for (i = 4; i <= NF; i += 2) n += $i} END {print n + 0}' \
    "$WORK/$1.txt"
}
CORE_RPS="$(rps core)"
NGINX_RPS="$(rps nginx)"
RATIO="$(awk -v a="$CORE_RPS" -v b="$NGINX_RPS" 'BEGIN {printf "%.2f", a / b}')"
echo
echo "connections $CONNECTIONS, threads $THREADS, duration $DURATION${MODE:+, rate limit on}; servers on $SERVER_CPUS of $ALL_CPUS processors${WRK_ON:+, wrk on the others}"
printf '%-7s %12s req/s   p99 %8s   errors %s   %s us core processor time per request   (%s)\n' core "$CORE_RPS" \
  "$(p99 core)" "$(errors core)" "$CORE_CPU_US" "$core_counters"
printf '%-7s %12s req/s   p99 %8s   errors %s\n' nginx "$NGINX_RPS" "$(p99 nginx)" "$(errors nginx)"
echo "ratio core/nginx: $RATIO"
# wrk prints latencies with their unit ("512.00us", "1.20ms", "1.01s").
p99_us() { p99 "$1" | awk '{v = $1 + 0; if ($1 ~ /us$/) print v; else if ($1 ~ /ms$/) print v * 1000; else print v * 1000000}'; }
echo "p99 core/nginx: $(awk -v a="$(p99_us core)" -v b="$(p99_us nginx)" 'BEGIN {printf "%.2f", a / b}')"
for connection in separate shared; do
  cat "$WORK/grpc-$connection.txt"
  grpc_against "$WORK/grpc-$connection.txt" "GET /core/time" "$CORE_RPS" "$CORE_CPU_US"
done

[ "${BENCH_SKIP_BLOCKING:-0}" = 1 ] && exit 0

# ---- handlers that block: the lending design against a bounded handler pool ----
BCONN="${BENCH_BLOCKING_CONNECTIONS:-256}"
CPUS="$SERVER_CPUS"
WORKERS="${BENCH_WORKERS:-$(( CPUS * 4 > 16 ? CPUS * 4 : 16 ))}"
LOOPS="${BENCH_IO_THREADS:-$CPUS}"
POOL="$(( LOOPS + WORKERS ))"  # the same number of threads that may sit in handlers at once

run_blocking() {  # name url
  "${WRK_ON[@]}" wrk -t"$THREADS" -c"$BCONN" -d5s "$2" >/dev/null
  "${WRK_ON[@]}" wrk -t"$THREADS" -c"$BCONN" -d"$DURATION" --latency "$2" >"$WORK/$1.txt"
}

# The lending design: the server started above.
for route in sleep sql; do
  before="$(counters "$CORE_PORT")"
  echo "bench: lending, $route, wrk -c$BCONN" >&2
  run_blocking "lend-$route" "http://127.0.0.1:$CORE_PORT/core/bench/$route"
  echo "$before -> $(counters "$CORE_PORT")" >"$WORK/lend-$route.counters"
done

# The handler pool: a second server, loops that never block and $POOL handler threads.
POOL_PORT="$(free_port)"
BENCH_PG="$PG_INFO" BENCH_HANDLER_POOL="$POOL" BENCH_IO_THREADS="$CPUS" \
  "${SERVER_ON[@]}" "$BUILD_DIR/bench/http/http_bench_server" "$CONFIG" "$POOL_PORT" $MODE >"$WORK/pool.log" 2>&1 &
PIDS+=($!)
wait_port "$POOL_PORT"
for route in sleep sql; do
  echo "bench: handler pool ($POOL threads), $route, wrk -c$BCONN" >&2
  run_blocking "pool-$route" "http://127.0.0.1:$POOL_PORT/core/bench/$route"
done

echo
echo "blocking handlers: connections $BCONN, threads $THREADS, duration $DURATION; $LOOPS loops + $WORKERS spares vs a pool of $POOL"
for route in sleep sql; do
  printf '%-6s lending  %10s req/s   p99 %8s   errors %s   (%s)\n' "$route" "$(rps "lend-$route")" \
    "$(p99 "lend-$route")" "$(errors "lend-$route")" "$(cat "$WORK/lend-$route.counters")"
  printf '%-6s pool     %10s req/s   p99 %8s   errors %s\n' "$route" "$(rps "pool-$route")" "$(p99 "pool-$route")" \
    "$(errors "pool-$route")"
  echo "$route ratio lending/pool: $(awk -v a="$(rps "lend-$route")" -v b="$(rps "pool-$route")" 'BEGIN {printf "%.2f", a / b}')"
done
