#!/usr/bin/env bash
# What hostile callers can make the core hold, beside the same requests made honestly, in one run against one core
# (SQLite; etcd, Redis and the MQTT broker of scripts/services.sh): for each pair the peak resident growth of the
# core (VmHWM reset through /proc/<pid>/clear_refs before each), its CPU time and what it wrote to disk.
#
#   login   32 anonymous 7 MiB bodies [{"a":1},...] to POST /core/auth/login at once   (goal: under 256 MiB)
#   grpc    8 TableDataService/CreateMany of 14 MiB at once by a share-link user        (goal: under 512 MiB)
#   upload  an anonymous 1 GiB multipart POST /core/backup/upload                     (goal: 401, under 1 MiB written)
#   lock    a lock session sending 150 "query" messages with a 1 MiB docId, reading nothing (goal: closed, under 32 MiB)
#
# and what they share, each beside a probe of GET /core/time (its p99, the core's RSS and processor share):
#   slow    16 anonymous 8 MiB logins trickling a byte every 5 s (goal: root login and record create 200 within 1 s)
#   conns   1,100 idle connections, the core under BENCH_ULIMIT_N=1024 (goal: a few log lines a second, under 10 %
#           of a processor, a new client answered within 1 s)
#   passwords 256 clients sending wrong passwords for root (a browser of its own for each attempt, so that none stops at
#           the captcha) and 16 the right one, back to back (goal: probe p99 under 50 ms, root's right password 200 or
#           503 and never past the request timeout, RSS growth under the password pool's size times 64 MiB plus
#           200 MiB)
#   locks   600 never-reading lock sessions of one user, best under BENCH_ULIMIT_V=4194304 (goal: the sessions past
#           the ceiling closed, no bad_alloc line)
#
#   bench/bounds/run.sh [login|grpc|upload|lock|slow|conns|passwords|locks]...
#
# Settings (environment): BUILD_DIR (default build; BENCH_NO_BUILD=1 uses it as it is), BENCH_JOBS (3),
# BENCH_ULIMIT_V (KiB of address space for the core, e.g. 4194304; default none), BENCH_ULIMIT_N (descriptors of the
# core, e.g. 1024); BENCH_SLOW_SECONDS (30), BENCH_CONNS_SECONDS (20), BENCH_PASSWORD_SECONDS (20),
# BENCH_PASSWORD_WRONG (256), BENCH_PASSWORD_RIGHT (16); services from CORE_TEST_*
# (source <(bash scripts/services.sh env)). A release build (-DCMAKE_BUILD_TYPE=Release) is what the figures are for.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
source "$ROOT/bench/lib.sh"
if [ -z "${BENCH_NO_BUILD:-}" ]; then
  echo "bench: building core and request_bounds_bench in $BUILD_DIR" >&2
  ninja -C "$BUILD_DIR" -j"${BENCH_JOBS:-3}" core request_bounds_bench >/dev/null
fi
WORK="$(mktemp -d /tmp/core-bench-bounds.XXXXXX)"
PIDS=()
trap bench_cleanup EXIT

HTTP="$(free_port)"
GRPC="$(free_port)"
KEY="bounds-bench-signing-key"
PROJECT="bounds_bench_$$"
PASSWORD="Bench-Passw0rd!"
mkdir -p "$WORK/db"
cat >"$WORK/config.yaml" <<YAML
App:
  ServerName: "core-bounds-bench"
  RunMode: release
  LocaleDir: "$ROOT/configs/locales"
  Log: {Level: 3, Format: text, Output: stdout}
  Etcd:
    Endpoints: ["${CORE_TEST_ETCD_ENDPOINT:-http://127.0.0.1:52379}"]
    DialTimeout: 5
  EtcdConfig: /core-bench-bounds/config/
  JWTAuth: {Enable: true, SigningMethod: HS512, SigningKey: $KEY, Expired: 3600, RedisPrefix: "jwt:"}
  Redis:
    Addrs: ["${CORE_TEST_REDIS_ADDR:-127.0.0.1:56379}"]
  Server:
    HTTP: {Host: 127.0.0.1, Port: $HTTP, Timeout: 60}
    GRPC: {Host: 127.0.0.1, Port: $GRPC, Timeout: 60}
  Root: {UserName: root}
  MQ:
    MQType: MQTT
    MQTT: {Host: "${CORE_TEST_MQTT_HOST:-127.0.0.1}", Port: ${CORE_TEST_MQTT_PORT:-51883}, ClientIdPrefix: corebench}
  Gorm:
    DBType: sqlite3
    Sqlite3: {Path: "$WORK/db/core.db"}
YAML
(
  if [ -n "${BENCH_ULIMIT_V:-}" ]; then ulimit -v "$BENCH_ULIMIT_V"; fi
  if [ -n "${BENCH_ULIMIT_N:-}" ]; then ulimit -n "$BENCH_ULIMIT_N"; fi
  exec "$BUILD_DIR/core" -c "$WORK/config.yaml"
) >"$WORK/core.log" 2>&1 &
CORE_PID=$!
PIDS+=("$CORE_PID")
wait_port "$HTTP"
wait_port "$GRPC"
echo "core pid $CORE_PID${BENCH_ULIMIT_V:+ (ulimit -v $BENCH_ULIMIT_V)}${BENCH_ULIMIT_N:+ (ulimit -n $BENCH_ULIMIT_N)}; idle VmRSS $(awk '/^VmRSS/ {print $2 " " $3}' "/proc/$CORE_PID/status")"
# The project, its root, an ordinary user (the lock sessions) and a share-link user, as a client makes them.
call() {
  curl -sS -i -X "$1" "http://127.0.0.1:$HTTP$2" -H "x-request-project: $PROJECT" -H "Content-Type: application/json" \
    ${3:+-H "Authorization: Bearer $3"} -d "$4"
}
# The token of a reply: its "Token" header, or the "token" of its body.
token_of() {
  python3 -c '
import json, sys
head, _, body = sys.stdin.read().replace("\r\n", "\n").partition("\n\n")
for line in head.split("\n"):
    if line.lower().startswith("token:"):
        print(line.split(":", 1)[1].strip().removeprefix("Bearer ")); sys.exit()
try:
    print(json.loads(body).get("token", "").removeprefix("Bearer "))
except Exception:
    print("")'
}
call POST /core/register/admin "" "{\"password\":\"$PASSWORD\"}" >/dev/null
ROOT_TOKEN="$(call POST /core/auth/login "" "{\"username\":\"root\",\"password\":\"$PASSWORD\"}" | token_of)"
SHARE_TOKEN="$(call POST /core/auth/share/bench "$ROOT_TOKEN" '{"shareUserType":"new","expireUse":3600}' | token_of)"
call POST /core/user "$ROOT_TOKEN" "{\"name\":\"bench-user\",\"password\":\"$PASSWORD\"}" >/dev/null
USER_TOKEN="$(call POST /core/auth/login "" "{\"username\":\"bench-user\",\"password\":\"$PASSWORD\"}" | token_of)"
[ -n "$USER_TOKEN" ] && [ -n "$SHARE_TOKEN" ] || { echo "bench: no tokens (user '$USER_TOKEN', share '$SHARE_TOKEN')" >&2; exit 1; }
# The table the record creates of `slow` go to.
call POST /core/t/schema "$ROOT_TOKEN" '{"id":"bench1","title":"bench1","schema":{"properties":{"name":{"type":"string","title":"name"}}}}' >/dev/null
export BENCH_ROOT_TOKEN="$ROOT_TOKEN" BENCH_TABLE=bench1
LOG_LINES_BEFORE="$(wc -l <"$WORK/core.log")"
"$BUILD_DIR/bench/bounds/request_bounds_bench" "$CORE_PID" "$HTTP" "$GRPC" "$PROJECT" "$PASSWORD" "$USER_TOKEN" "$SHARE_TOKEN" "$@"
echo "core log during the run: $(($(wc -l <"$WORK/core.log") - LOG_LINES_BEFORE)) lines, $(tail -n +"$LOG_LINES_BEFORE" "$WORK/core.log" | grep -c 'http accept') on accept, $(grep -c 'bad_alloc' "$WORK/core.log") bad_alloc, $(tail -n +"$LOG_LINES_BEFORE" "$WORK/core.log" | grep -c 'send ceiling passed') sessions shed past a send ceiling"
grep -m2 'descriptor limit' "$WORK/core.log" || true
if kill -0 "$CORE_PID" 2>/dev/null && curl -fsS "http://127.0.0.1:$HTTP/core/time" >/dev/null; then
  echo "core still serves GET /core/time"
else
  echo "core does not serve any more; its log:" && tail -20 "$WORK/core.log"
fi
