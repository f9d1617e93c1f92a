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

# bench_setup <work-folder-prefix>: builds http_bench_server (release) and prepares the work folder and clean-up.
bench_setup() {
  echo "bench: building http_bench_server (release) in $BUILD_DIR" >&2
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$BUILD_DIR" -j"${BENCH_JOBS:-3}" http_bench_server >/dev/null
  WORK="$(mktemp -d "/tmp/$1.XXXXXX")"
  PIDS=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
