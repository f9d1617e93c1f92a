# Shared by the load scripts of bench/: free ports, waiting for a listener, building the bench server, clean-up.
# Source it after setting ROOT and BUILD_DIR; it sets WORK (a temporary folder) and PIDS (processes to stop at exit).

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench: nothing listens on port $1" >&2
  return 1
}

# bench_setup <work-folder-prefix>: builds http_bench_server (release; BENCH_NO_BUILD=1 uses the tree as it is) and
# prepares the work folder and clean-up.
bench_setup() {
  if [ -z "${BENCH_NO_BUILD:-}" ]; then
    echo "bench: building http_bench_server (release) in $BUILD_DIR" >&2
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    ninja -C "$BUILD_DIR" -j"${BENCH_JOBS:-3}" http_bench_server >/dev/null
  fi
  WORK="$(mktemp -d "/tmp/$1.XXXXXX")"
  PIDS=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}

# Processor time of a process so far, in clock ticks: utime + stime of /proc/<pid>/stat (the name field may hold
# spaces).
process_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }

# Processor time per call in microseconds: per_call_us <ticks-before> <ticks-after> <calls>
per_call_us() { awk -v a="$1" -v b="$2" -v n="$3" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", (b - a) * 1e6 / hz / n}'; }

# A gRPC load's line against the HTTP figures: grpc_against <load-output> <what> <http-rate> <http-us-per-call>
# (the line with the rate; the client's own processor time on the next is not the server's).
grpc_against() {
  awk -v what="$2" -v http="$3" -v http_cpu="$4" '/ calls\/s, / {
      for (i = 1; i <= NF; i++) { if ($(i + 1) == "calls/s,") rate = $i; if ($(i + 1) == "us") cpu = $i }
    } END { printf "  against %s: rate %.2fx, processor time per call %.2fx\n", what, rate / http, cpu / http_cpu }' "$1"
}
