#!/usr/bin/env bash
# Private instances of the servers that core's tests (and scripts/run.sh) talk to, on loopback ports, with all their
# data, configuration, pid files and logs under one folder. The system instances and /etc are never used.
#
#   scripts/services.sh start  [all|cluster|NAME...]   start (idempotent) and wait until each answers
#   scripts/services.sh stop   [all|NAME...]           stop what this script started
#   scripts/services.sh restart NAME...                stop then start
#   scripts/services.sh status [NAME...]               which services answer (exit 1 when one does not)
#   scripts/services.sh env                            shell export lines for the tests
#   scripts/services.sh reset                          stop everything and remove the data folder
#   scripts/services.sh rabbitmqctl ARGS...            the broker's own tool, bound to our node
#
# NAME: postgres mariadb redis redis-cluster mosquitto rabbitmq etcd influxdb
#       (aliases: pg postgresql mysql cluster mqtt amqp influx). `start cluster` alone starts everything, the
#       3-master Redis cluster included (it always is: it is cheap).
#
# Settings: CORE_SERVICES_DIR (default /tmp/core-services), CORE_SERVICES_TIMEOUT (seconds per service, default 90;
# RabbitMQ gets twice that).
set -euo pipefail

SELF="$(readlink -f "${BASH_SOURCE[0]}")"
BASE="$(realpath -m "${CORE_SERVICES_DIR:-/tmp/core-services}")"
TIMEOUT="${CORE_SERVICES_TIMEOUT:-90}"
HOST=127.0.0.1

PG_PORT=55432
MYSQL_PORT=53306
REDIS_PORT=56379
CLUSTER_PORTS=(57001 57002 57003)
CLUSTER_BUS_OFFSET=100 # bus port = port + 100 (the default +10000 would leave the port range)
MQTT_PORT=51883
AMQP_PORT=55672
AMQP_DIST_PORT=55673
AMQP_CTL_DIST_MIN=55680
AMQP_CTL_DIST_MAX=55690
EPMD_PORT=54369
ETCD_CLIENT_PORT=52379
ETCD_PEER_PORT=52380
INFLUX_HTTP_PORT=58086
INFLUX_RPC_PORT=58088

USER_NAME=core
USER_PASS=core
DB_NAME=core

ALL_SERVICES=(rabbitmq postgres mariadb redis redis-cluster mosquitto etcd influxdb)

IS_ROOT=0
[ "$(id -u)" -eq 0 ] && IS_ROOT=1

say() { printf 'services: %s\n' "$*"; }
err() { printf 'services: ERROR: %s\n' "$*" >&2; }

# Prints the last lines of a server's log after a failed start.
show_log() {
  local f
  for f in "$@"; do
    [ -s "$f" ] || continue
    printf -- '----- last lines of %s -----\n' "$f" >&2
    tail -n 40 "$f" >&2 || true
    printf -- '-----\n' >&2
  done
}

need() {
  local c
  for c in "$@"; do
    command -v "$c" >/dev/null 2>&1 || { err "'$c' not found: run scripts/deps.sh"; return 1; }
  done
}

# Runs a command as a package user when we are root (for servers that refuse to run as root), else as ourselves.
as_user() {
  local u=$1; shift
  if [ "$IS_ROOT" -eq 1 ]; then runuser -u "$u" -- "$@"; else "$@"; fi
}

# Gives a folder to a package user when we are root, and checks that user can reach it.
own_dir() {
  local u=$1 d=$2
  [ "$IS_ROOT" -eq 1 ] || return 0
  chown -R "$u": "$d"
  if ! runuser -u "$u" -- test -w "$d"; then
    err "user '$u' cannot write $d (a parent folder is not reachable); set CORE_SERVICES_DIR to a folder under /tmp"
    return 1
  fi
}

tcp_open() { timeout 2 bash -c 'exec 3<>"/dev/tcp/$0/$1"' "$1" "$2" 2>/dev/null; }

# A process that exited but was not reaped yet (our init reaps orphans lazily) counts as gone.
proc_running() {
  local st
  kill -0 "$1" 2>/dev/null || return 1
  st=$(sed -n 's/^[0-9]* (.*) \([A-Za-z]\).*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$st" ] && [ "$st" != Z ] && [ "$st" != X ]
}

# pid_alive PIDFILE MARKER: the process named in PIDFILE runs and its command line contains MARKER.
pid_alive() {
  local f=$1 marker=$2 pid
  [ -s "$f" ] || return 1
  pid=$(head -n1 "$f" 2>/dev/null) || return 1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  proc_running "$pid" || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$marker"
}

# Starts a long-running server in its own session, detached from our stdio (and from the lock descriptor 9 so a
# server never keeps the lock), and records its pid.
launch() {
  local pidfile=$1 log=$2; shift 2
  printf '=== services.sh: starting %s at %s\n' "$1" "$(date -u '+%Y-%m-%d %H:%M:%S')" >>"$log"
  setsid "$@" >>"$log" 2>&1 </dev/null 9>&- &
  echo $! >"$pidfile"
}

# wait_for NAME TIMEOUT PIDFILE MARKER LOG CHECK...: polls CHECK until it succeeds; fails early when the process died.
wait_for() {
  local name=$1 limit=$2 pidfile=$3 marker=$4 log=$5; shift 5
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if [ -n "$pidfile" ] && ! pid_alive "$pidfile" "$marker"; then
      err "$name exited during start-up"
      show_log "$log"
      return 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      err "$name did not answer within ${limit}s"
      show_log "$log"
      return 1
    fi
    sleep 0.2
  done
}

# stop_pid NAME PIDFILE MARKER: SIGTERM, wait, SIGKILL after 30 s.
stop_pid() {
  local name=$1 pidfile=$2 marker=$3 pid i
  if ! pid_alive "$pidfile" "$marker"; then
    rm -f "$pidfile"
    return 0
  fi
  pid=$(head -n1 "$pidfile")
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 300; i++)); do
    proc_running "$pid" || break
    sleep 0.1
  done
  if proc_running "$pid"; then
    err "$name (pid $pid) ignored SIGTERM for 30s, killing it"
    kill -KILL "$pid" 2>/dev/null || true
    sleep 0.2
  fi
  rm -f "$pidfile"
  say "$name stopped"
}

# ---------------------------------------------------------------------------------------------------------- PostgreSQL
pg_bin() {
  local d
  d=$(ls -d /usr/lib/postgresql/15/bin 2>/dev/null || ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)
  [ -n "$d" ] && [ -x "$d/pg_ctl" ] || { err "PostgreSQL server binaries not found under /usr/lib/postgresql: run scripts/deps.sh"; return 1; }
  echo "$d"
}
pg_check() { pg_isready -q -h "$HOST" -p "$PG_PORT" -d postgres; }
pg_ready() { PGPASSWORD=$USER_PASS psql -h "$HOST" -p "$PG_PORT" -U "$USER_NAME" -d "$DB_NAME" -XAtqc 'SELECT 1' | grep -qx 1; }
postgres_answers() { pg_ready; }

postgres_start() {
  local d="$BASE/postgres" bin log
  bin=$(pg_bin) || return 1
  need pg_isready psql || return 1
  log="$d/postgres.log"
  if pg_check; then
    if [ -d "$d/data" ]; then say "postgres already running on $HOST:$PG_PORT"; else say "postgres: something else answers on $HOST:$PG_PORT, leaving it"; fi
    return 0
  fi
  mkdir -p "$d"
  own_dir postgres "$d" || return 1
  if [ ! -s "$d/data/PG_VERSION" ]; then
    rm -rf "$d/data"
    printf '%s\n' "$USER_PASS" >"$d/pwfile"
    own_dir postgres "$d" || return 1
    if ! as_user postgres "$bin/initdb" -D "$d/data" -U "$USER_NAME" --pwfile="$d/pwfile" -E UTF8 --locale=C.UTF-8 \
        --auth-local=trust --auth-host=scram-sha-256 >"$d/initdb.log" 2>&1; then
      rm -f "$d/pwfile"
      err "postgres: initdb failed"
      show_log "$d/initdb.log"
      return 1
    fi
    rm -f "$d/pwfile"
    # Settings for a disposable test server: no durability work, loopback only, socket in our folder.
    cat >>"$d/data/postgresql.conf" <<EOF

# core test instance
listen_addresses = '$HOST'
port = $PG_PORT
unix_socket_directories = '$d'
max_connections = 300
fsync = off
synchronous_commit = off
full_page_writes = off
logging_collector = off
timezone = 'UTC'
EOF
    # Password authentication on every TCP connection, trust only on our own socket.
    cat >"$d/data/pg_hba.conf" <<EOF
local   all   all                    trust
host    all   all   127.0.0.1/32     scram-sha-256
host    all   all   ::1/128          scram-sha-256
EOF
    own_dir postgres "$d" || return 1
  fi
  # The pid file and socket lock left by a killed server would block the start.
  if ! pid_alive "$d/data/postmaster.pid" postgres; then
    rm -f "$d/data/postmaster.pid" "$d/.s.PGSQL.$PG_PORT" "$d/.s.PGSQL.$PG_PORT.lock"
  fi
  if ! as_user postgres setsid "$bin/pg_ctl" -D "$d/data" -l "$log" -w -t "$TIMEOUT" start >"$d/pg_ctl.log" 2>&1 9>&-; then
    err "postgres did not come up on $HOST:$PG_PORT"
    show_log "$d/pg_ctl.log" "$log"
    return 1
  fi
  if ! PGPASSWORD=$USER_PASS psql -h "$HOST" -p "$PG_PORT" -U "$USER_NAME" -d postgres -XAtqc \
      "SELECT 1 FROM pg_database WHERE datname = '$DB_NAME'" | grep -qx 1; then
    PGPASSWORD=$USER_PASS psql -h "$HOST" -p "$PG_PORT" -U "$USER_NAME" -d postgres -Xqc "CREATE DATABASE \"$DB_NAME\"" >/dev/null || {
      err "postgres: could not create database $DB_NAME"; return 1; }
  fi
  wait_for postgres "$TIMEOUT" "" "" "$log" pg_ready || return 1
  say "postgres up on $HOST:$PG_PORT"
}

postgres_stop() {
  local d="$BASE/postgres" bin
  [ -f "$d/data/postmaster.pid" ] || return 0
  bin=$(pg_bin) || return 1
  if pid_alive "$d/data/postmaster.pid" postgres; then
    as_user postgres "$bin/pg_ctl" -D "$d/data" -m fast -w -t 60 stop >/dev/null 2>&1 || {
      err "postgres did not stop"; return 1; }
    say "postgres stopped"
  else
    rm -f "$d/data/postmaster.pid"
  fi
}

# ------------------------------------------------------------------------------------------------------------- MariaDB
mariadb_root() { mariadb --no-defaults -S "$BASE/mariadb/mariadb.sock" -u root "$@"; }
mariadb_check() { mariadb-admin --no-defaults -S "$BASE/mariadb/mariadb.sock" -u root --connect-timeout=2 ping; }
mariadb_answers() {
  mariadb --no-defaults -h "$HOST" -P "$MYSQL_PORT" --protocol=TCP -u "$USER_NAME" -p"$USER_PASS" --connect-timeout=2 \
    -NBe 'SELECT 1' | grep -qx 1
}

mariadb_start() {
  local d="$BASE/mariadb" log run_user sock_user
  need mariadbd mariadb mariadb-admin mariadb-install-db || return 1
  log="$d/mariadb.log"
  if pid_alive "$d/mariadb.pid" mariadbd && mariadb_check >/dev/null 2>&1; then
    say "mariadb already running on $HOST:$MYSQL_PORT"
    return 0
  fi
  if tcp_open "$HOST" "$MYSQL_PORT"; then
    say "mariadb: something else answers on $HOST:$MYSQL_PORT, leaving it"
    return 0
  fi
  mkdir -p "$d"
  run_user=$(id -un)
  sock_user=$run_user
  [ "$IS_ROOT" -eq 1 ] && run_user=mysql
  cat >"$d/my.cnf" <<EOF
[mysqld]
user = $run_user
datadir = $d/data
socket = $d/mariadb.sock
pid-file = $d/mariadb.pid
log-error = $log
port = $MYSQL_PORT
bind-address = $HOST
skip-name-resolve
skip-log-bin
character-set-server = utf8mb4
collation-server = utf8mb4_general_ci
max_connections = 300
innodb_buffer_pool_size = 128M
innodb_flush_log_at_trx_commit = 2
innodb_doublewrite = 0
default-time-zone = '+00:00'
EOF
  own_dir mysql "$d" || return 1
  if [ ! -d "$d/data/mysql" ]; then
    rm -rf "$d/data"
    if ! mariadb-install-db --defaults-file="$d/my.cnf" --auth-root-authentication-method=socket \
        --auth-root-socket-user="$sock_user" --skip-test-db >"$d/install.log" 2>&1 9>&-; then
      err "mariadb: mariadb-install-db failed"
      show_log "$d/install.log"
      return 1
    fi
    own_dir mysql "$d" || return 1
  fi
  rm -f "$d/mariadb.pid"
  launch "$d/mariadb.launch.pid" "$d/mariadbd.out" mariadbd --defaults-file="$d/my.cnf"
  # mariadbd writes its own pid file once it is up; until then watch the launched process.
  wait_for mariadb "$TIMEOUT" "$d/mariadb.launch.pid" mariadbd "$log" mariadb_check || { show_log "$d/mariadbd.out"; return 1; }
  mariadb_root -e "
    CREATE USER IF NOT EXISTS '$USER_NAME'@'%' IDENTIFIED BY '$USER_PASS';
    CREATE USER IF NOT EXISTS '$USER_NAME'@'localhost' IDENTIFIED BY '$USER_PASS';
    GRANT ALL PRIVILEGES ON *.* TO '$USER_NAME'@'%' WITH GRANT OPTION;
    GRANT ALL PRIVILEGES ON *.* TO '$USER_NAME'@'localhost' WITH GRANT OPTION;
    FLUSH PRIVILEGES;" || { err "mariadb: could not create user $USER_NAME"; return 1; }
  wait_for mariadb "$TIMEOUT" "" "" "$log" mariadb_answers || return 1
  say "mariadb up on $HOST:$MYSQL_PORT (root over socket $d/mariadb.sock)"
}

mariadb_stop() {
  local d="$BASE/mariadb"
  if pid_alive "$d/mariadb.pid" mariadbd; then
    stop_pid mariadb "$d/mariadb.pid" mariadbd
  else
    stop_pid mariadb "$d/mariadb.launch.pid" mariadbd
  fi
  rm -f "$d/mariadb.launch.pid"
}

# --------------------------------------------------------------------------------------------------------------- Redis
redis_ping() { [ "$(redis-cli -h "$HOST" -p "$1" --no-raw ping 2>/dev/null)" = "PONG" ]; }
redis_answers() { redis_ping "$REDIS_PORT"; }

redis_launch() { # PORT DIR [extra redis-server args]
  local port=$1 d=$2; shift 2
  mkdir -p "$d"
  launch "$d/redis.pid" "$d/redis.log" redis-server --port "$port" --bind "$HOST" --protected-mode no \
    --daemonize no --dir "$d" --logfile "" --save "" --appendonly no --databases 16 "$@"
}

redis_start() {
  local d="$BASE/redis"
  need redis-server redis-cli || return 1
  if redis_ping "$REDIS_PORT"; then
    if pid_alive "$d/redis.pid" redis-server; then say "redis already running on $HOST:$REDIS_PORT"; else say "redis: something else answers on $HOST:$REDIS_PORT, leaving it"; fi
    return 0
  fi
  rm -f "$d/redis.pid"
  redis_launch "$REDIS_PORT" "$d"
  wait_for redis "$TIMEOUT" "$d/redis.pid" redis-server "$d/redis.log" redis_ping "$REDIS_PORT" || return 1
  say "redis up on $HOST:$REDIS_PORT"
}

redis_stop() { stop_pid redis "$BASE/redis/redis.pid" redis-server; }

cluster_info() { redis-cli -h "$HOST" -p "$1" cluster info 2>/dev/null | tr -d '\r'; }
cluster_ok() {
  local p
  for p in "${CLUSTER_PORTS[@]}"; do
    cluster_info "$p" | grep -qx 'cluster_state:ok' || return 1
    cluster_info "$p" | grep -qx "cluster_known_nodes:${#CLUSTER_PORTS[@]}" || return 1
  done
}
redis_cluster_answers() { cluster_ok; }

redis_cluster_start() {
  local d="$BASE/redis-cluster" p up=0 addrs=() out
  need redis-server redis-cli || return 1
  for p in "${CLUSTER_PORTS[@]}"; do
    pid_alive "$d/$p/redis.pid" redis-server && redis_ping "$p" && up=$((up + 1))
  done
  if cluster_ok; then
    if [ "$up" -eq "${#CLUSTER_PORTS[@]}" ]; then
      say "redis-cluster already running on $HOST:${CLUSTER_PORTS[0]}-${CLUSTER_PORTS[-1]}"
    else
      say "redis-cluster: something else answers on $HOST:${CLUSTER_PORTS[0]}-${CLUSTER_PORTS[-1]}, leaving it"
    fi
    return 0
  fi
  # Anything less than a whole healthy cluster is rebuilt from scratch (the nodes keep no data anyway).
  [ "$up" -gt 0 ] && redis_cluster_stop >/dev/null
  for p in "${CLUSTER_PORTS[@]}"; do
    if tcp_open "$HOST" "$p"; then
      err "redis-cluster: port $HOST:$p is taken by a process this script did not start"
      return 1
    fi
  done
  rm -rf "$d"
  for p in "${CLUSTER_PORTS[@]}"; do
    redis_launch "$p" "$d/$p" --cluster-enabled yes --cluster-config-file "$d/$p/nodes.conf" \
      --cluster-port $((p + CLUSTER_BUS_OFFSET)) --cluster-node-timeout 5000 --cluster-require-full-coverage yes
    addrs+=("$HOST:$p")
  done
  for p in "${CLUSTER_PORTS[@]}"; do
    wait_for "redis-cluster node $p" "$TIMEOUT" "$d/$p/redis.pid" redis-server "$d/$p/redis.log" redis_ping "$p" || return 1
  done
  if ! out=$(redis-cli --cluster create "${addrs[@]}" --cluster-replicas 0 --cluster-yes 2>&1); then
    err "redis-cluster: redis-cli --cluster create failed"
    printf '%s\n' "$out" >&2
    return 1
  fi
  printf '%s\n' "$out" >"$d/create.log"
  wait_for redis-cluster "$TIMEOUT" "" "" "$d/create.log" cluster_ok || return 1
  say "redis-cluster up on $HOST:${CLUSTER_PORTS[0]}-${CLUSTER_PORTS[-1]} (cluster_state:ok)"
}

redis_cluster_stop() {
  local p
  for p in "${CLUSTER_PORTS[@]}"; do
    stop_pid "redis-cluster node $p" "$BASE/redis-cluster/$p/redis.pid" redis-server
  done
}

# ----------------------------------------------------------------------------------------------------------- Mosquitto
mosquitto_answers() {
  timeout 5 mosquitto_pub -h "$HOST" -p "$MQTT_PORT" -i "core-services-check-$$" -q 1 -t core-services/ping -m ping
}

mosquitto_start() {
  local d="$BASE/mosquitto"
  need mosquitto mosquitto_pub mosquitto_passwd || return 1
  if pid_alive "$d/mosquitto.pid" mosquitto && mosquitto_answers >/dev/null 2>&1; then
    say "mosquitto already running on $HOST:$MQTT_PORT"
    return 0
  fi
  if tcp_open "$HOST" "$MQTT_PORT"; then
    say "mosquitto: something else answers on $HOST:$MQTT_PORT, leaving it"
    return 0
  fi
  mkdir -p "$d"
  rm -f "$d/passwd"
  : >"$d/passwd"
  chmod 600 "$d/passwd"
  mosquitto_passwd -b "$d/passwd" "$USER_NAME" "$USER_PASS" >/dev/null 2>&1 || { err "mosquitto: mosquitto_passwd failed"; return 1; }
  # Anonymous clients are allowed; the user is there for tests that log in.
  cat >"$d/mosquitto.conf" <<EOF
user $(id -un)
per_listener_settings false
allow_anonymous true
password_file $d/passwd
persistence false
log_dest file $d/mosquitto.log
log_type error
log_type warning
log_type notice
log_type information
connection_messages true
log_timestamp true
listener $MQTT_PORT $HOST
EOF
  rm -f "$d/mosquitto.pid"
  launch "$d/mosquitto.pid" "$d/mosquitto.out" mosquitto -c "$d/mosquitto.conf"
  wait_for mosquitto "$TIMEOUT" "$d/mosquitto.pid" mosquitto "$d/mosquitto.log" mosquitto_answers || { show_log "$d/mosquitto.out"; return 1; }
  say "mosquitto up on $HOST:$MQTT_PORT"
}

mosquitto_stop() { stop_pid mosquitto "$BASE/mosquitto/mosquitto.pid" mosquitto; }

# ------------------------------------------------------------------------------------------------------------ RabbitMQ
RABBIT_BIN=/usr/lib/rabbitmq/bin
rabbit_env() {
  local d="$BASE/rabbitmq"
  export HOME="$d/home"
  export RABBITMQ_NODENAME=core-test@localhost
  export RABBITMQ_USE_LONGNAME=false
  export RABBITMQ_NODE_IP_ADDRESS=$HOST
  export RABBITMQ_NODE_PORT=$AMQP_PORT
  export RABBITMQ_DIST_PORT=$AMQP_DIST_PORT
  export RABBITMQ_CTL_DIST_PORT_MIN=$AMQP_CTL_DIST_MIN
  export RABBITMQ_CTL_DIST_PORT_MAX=$AMQP_CTL_DIST_MAX
  export ERL_EPMD_PORT=$EPMD_PORT
  export ERL_EPMD_ADDRESS=$HOST
  export RABBITMQ_CONF_ENV_FILE="$d/rabbitmq-env.conf"
  export RABBITMQ_CONFIG_FILE="$d/rabbitmq.conf"
  export RABBITMQ_ADVANCED_CONFIG_FILE="$d/advanced.config"
  export RABBITMQ_ENABLED_PLUGINS_FILE="$d/enabled_plugins"
  export RABBITMQ_MNESIA_BASE="$d/mnesia"
  export RABBITMQ_LOG_BASE="$d/log"
  export RABBITMQ_LOGS="$d/log/rabbit.log"
  export RABBITMQ_PID_FILE="$d/rabbitmq.pid"
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
}

# An AMQP 0-9-1 handshake: the server answers our protocol header with a Connection.Start method frame (type 1).
amqp_handshake() {
  (
    exec 3<>"/dev/tcp/$HOST/$AMQP_PORT" || exit 1
    printf 'AMQP\x00\x00\x09\x01' >&3
    IFS= read -r -N 1 -t 3 b <&3 || exit 1
    [ "$b" = $'\x01' ]
  ) 2>/dev/null
}
rabbitmq_answers() { amqp_handshake; }

rabbitmq_start() {
  local d="$BASE/rabbitmq"
  [ -x "$RABBIT_BIN/rabbitmq-server" ] || { err "rabbitmq-server not found under $RABBIT_BIN: run scripts/deps.sh"; return 1; }
  if pid_alive "$d/server.pid" rabbitmq-server && amqp_handshake; then
    say "rabbitmq already running on $HOST:$AMQP_PORT"
    return 0
  fi
  if tcp_open "$HOST" "$AMQP_PORT"; then
    if pid_alive "$d/server.pid" rabbitmq-server; then
      : # ours, still booting: wait for it below
    else
      say "rabbitmq: something else answers on $HOST:$AMQP_PORT, leaving it"
      return 0
    fi
  fi
  if ! pid_alive "$d/server.pid" rabbitmq-server; then
    mkdir -p "$d/home" "$d/mnesia" "$d/log"
    if [ ! -s "$d/home/.erlang.cookie" ]; then
      (umask 077; od -An -N20 -tx1 /dev/urandom | tr -d ' \n' | tr 'a-f' 'A-F' >"$d/home/.erlang.cookie")
    fi
    chmod 400 "$d/home/.erlang.cookie"
    : >"$d/rabbitmq-env.conf"
    echo '[].' >"$d/enabled_plugins"
    echo '[].' >"$d/advanced.config"
    # The default user is created on the first boot of an empty database, before the listeners open.
    cat >"$d/rabbitmq.conf" <<EOF
listeners.tcp.default = $HOST:$AMQP_PORT
default_vhost = /
default_user = $USER_NAME
default_pass = $USER_PASS
default_user_tags.administrator = true
default_permissions.configure = .*
default_permissions.read = .*
default_permissions.write = .*
loopback_users = none
disk_free_limit.absolute = 50MB
log.console = false
log.file.level = info
EOF
    (rabbit_env; launch "$d/server.pid" "$d/server.out" "$RABBIT_BIN/rabbitmq-server")
  fi
  wait_for rabbitmq $((TIMEOUT * 2)) "$d/server.pid" rabbitmq-server "$d/log/rabbit.log" amqp_handshake || {
    show_log "$d/server.out"; return 1; }
  say "rabbitmq up on $HOST:$AMQP_PORT (node core-test@localhost)"
}

rabbitmq_stop() {
  local d="$BASE/rabbitmq"
  [ -f "$d/server.pid" ] || return 0
  # The start script turns SIGTERM into an orderly shutdown of the broker and waits for it.
  stop_pid rabbitmq "$d/server.pid" rabbitmq-server
  # erl started a private epmd on our port; it outlives the node.
  (rabbit_env; command -v epmd >/dev/null && epmd -port "$EPMD_PORT" -kill >/dev/null 2>&1) || true
}

# The broker's own command line tool, bound to our node (for tests that need it: `services.sh rabbitmqctl list_queues`).
rabbitmqctl_cmd() { (rabbit_env; exec "$RABBIT_BIN/rabbitmqctl" "$@"); }

# ---------------------------------------------------------------------------------------------------------------- etcd
etcd_answers() { curl -fsS --max-time 2 "http://$HOST:$ETCD_CLIENT_PORT/health" 2>/dev/null | grep -q '"health":"true"'; }

etcd_start() {
  local d="$BASE/etcd"
  need etcd curl || return 1
  if etcd_answers; then
    if pid_alive "$d/etcd.pid" etcd; then say "etcd already running on $HOST:$ETCD_CLIENT_PORT"; else say "etcd: something else answers on $HOST:$ETCD_CLIENT_PORT, leaving it"; fi
    return 0
  fi
  if pid_alive "$d/etcd.pid" etcd; then stop_pid etcd "$d/etcd.pid" etcd >/dev/null; fi
  mkdir -p "$d"
  launch "$d/etcd.pid" "$d/etcd.log" env -u ETCD_NAME -u ETCD_DATA_DIR etcd \
    --name core-test --data-dir "$d/data" --logger zap --log-outputs stderr \
    --listen-client-urls "http://$HOST:$ETCD_CLIENT_PORT" --advertise-client-urls "http://$HOST:$ETCD_CLIENT_PORT" \
    --listen-peer-urls "http://$HOST:$ETCD_PEER_PORT" --initial-advertise-peer-urls "http://$HOST:$ETCD_PEER_PORT" \
    --initial-cluster "core-test=http://$HOST:$ETCD_PEER_PORT" --initial-cluster-state new \
    --initial-cluster-token core-test
  wait_for etcd "$TIMEOUT" "$d/etcd.pid" etcd "$d/etcd.log" etcd_answers || return 1
  say "etcd up on http://$HOST:$ETCD_CLIENT_PORT"
}

etcd_stop() { stop_pid etcd "$BASE/etcd/etcd.pid" etcd; }

# ------------------------------------------------------------------------------------------------------------ InfluxDB
influxdb_answers() {
  [ "$(curl -sS --max-time 2 -o /dev/null -w '%{http_code}' "http://$HOST:$INFLUX_HTTP_PORT/ping" 2>/dev/null)" = 204 ]
}

influxdb_start() {
  local d="$BASE/influxdb"
  need influxd curl || return 1
  if influxdb_answers; then
    if pid_alive "$d/influxd.pid" influxd; then say "influxdb already running on $HOST:$INFLUX_HTTP_PORT"; else say "influxdb: something else answers on $HOST:$INFLUX_HTTP_PORT, leaving it"; fi
    return 0
  fi
  if pid_alive "$d/influxd.pid" influxd; then stop_pid influxdb "$d/influxd.pid" influxd >/dev/null; fi
  mkdir -p "$d/meta" "$d/data" "$d/wal"
  cat >"$d/influxdb.conf" <<EOF
reporting-disabled = true
bind-address = "$HOST:$INFLUX_RPC_PORT"

[meta]
  dir = "$d/meta"

[data]
  dir = "$d/data"
  wal-dir = "$d/wal"
  query-log-enabled = false

[monitor]
  store-enabled = false

[http]
  enabled = true
  bind-address = "$HOST:$INFLUX_HTTP_PORT"
  auth-enabled = false
  log-enabled = false

[continuous_queries]
  enabled = true
  log-enabled = false
EOF
  launch "$d/influxd.pid" "$d/influxdb.log" influxd -config "$d/influxdb.conf"
  wait_for influxdb "$TIMEOUT" "$d/influxd.pid" influxd "$d/influxdb.log" influxdb_answers || return 1
  say "influxdb up on http://$HOST:$INFLUX_HTTP_PORT"
}

influxdb_stop() { stop_pid influxdb "$BASE/influxdb/influxd.pid" influxd; }

# ---------------------------------------------------------------------------------------------------------- commands
canon() {
  case "$1" in
    postgres | postgresql | pg) echo postgres ;;
    mariadb | mysql) echo mariadb ;;
    redis) echo redis ;;
    redis-cluster | redis_cluster | cluster) echo redis-cluster ;;
    mosquitto | mqtt) echo mosquitto ;;
    rabbitmq | rabbit | amqp) echo rabbitmq ;;
    etcd) echo etcd ;;
    influxdb | influx) echo influxdb ;;
    *) err "unknown service '$1' (known: ${ALL_SERVICES[*]})"; return 1 ;;
  esac
}

fn() { echo "${1//-/_}"; }

# Resolves the service arguments; none, "all" or a lone "cluster" mean every service.
resolve() {
  local a out=()
  if [ $# -eq 0 ] || { [ $# -eq 1 ] && { [ "$1" = all ] || [ "$1" = cluster ]; }; }; then
    printf '%s\n' "${ALL_SERVICES[@]}"
    return 0
  fi
  for a in "$@"; do out+=("$(canon "$a")") || return 1; done
  printf '%s\n' "${out[@]}"
}

lock() {
  if [[ $BASE =~ [[:space:]] ]]; then err "CORE_SERVICES_DIR must not contain white space: '$BASE'"; exit 2; fi
  mkdir -p "$BASE"
  chmod 755 "$BASE" # the package users (postgres, mysql) must reach their folders inside
  exec 9>"$BASE/.lock"
  if ! flock -w 600 9; then err "another services.sh holds $BASE/.lock"; exit 1; fi
}

cmd_start() {
  local names s pids=() failed=() start_t=$SECONDS i
  resolve "$@" >/dev/null || exit 2
  mapfile -t names < <(resolve "$@")
  [ ${#names[@]} -gt 0 ] || exit 1
  lock
  mkdir -p "$BASE/sqlite" "$BASE/.start"
  # All in parallel; RabbitMQ (the slow one) is in the list first so it starts first, and is collected last.
  for s in "${names[@]}"; do
    ( "$(fn "$s")_start" ) >"$BASE/.start/$s.out" 2>&1 &
    pids+=($!)
  done
  local order=()
  for i in "${!names[@]}"; do [ "${names[$i]}" = rabbitmq ] || order+=("$i"); done
  for i in "${!names[@]}"; do [ "${names[$i]}" = rabbitmq ] && order+=("$i"); done
  for i in "${order[@]}"; do
    s=${names[$i]}
    if ! wait "${pids[$i]}"; then failed+=("$s"); fi
    cat "$BASE/.start/$s.out"
  done
  if [ ${#failed[@]} -gt 0 ]; then
    err "did not come up: ${failed[*]} (logs under $BASE)"
    exit 1
  fi
  say "ready in $((SECONDS - start_t))s (data in $BASE)"
}

cmd_stop() {
  local names s pids=() failed=() i
  resolve "$@" >/dev/null || exit 2
  mapfile -t names < <(resolve "$@")
  [ ${#names[@]} -gt 0 ] || exit 1
  [ -d "$BASE" ] || return 0
  lock
  mkdir -p "$BASE/.start"
  for s in "${names[@]}"; do
    ( "$(fn "$s")_stop" ) >"$BASE/.start/$s.stop.out" 2>&1 &
    pids+=($!)
  done
  for i in "${!names[@]}"; do
    if ! wait "${pids[$i]}"; then failed+=("${names[$i]}"); fi
    cat "$BASE/.start/${names[$i]}.stop.out" 2>/dev/null || true
  done
  [ ${#failed[@]} -eq 0 ] || { err "could not stop: ${failed[*]}"; exit 1; }
}

cmd_status() {
  local names s down=0
  resolve "$@" >/dev/null || exit 2
  mapfile -t names < <(resolve "$@")
  [ ${#names[@]} -gt 0 ] || exit 1
  for s in "${names[@]}"; do
    if "$(fn "$s")_answers" >/dev/null 2>&1; then
      printf '%-14s up\n' "$s"
    else
      printf '%-14s down\n' "$s"
      down=1
    fi
  done
  return "$down"
}

cmd_env() {
  local cluster
  cluster=$(printf "$HOST:%s," "${CLUSTER_PORTS[@]}")
  cluster=${cluster%,}
  local kv=(
    "CORE_SERVICES_DIR=$BASE"
    "CORE_SERVICES_SCRIPT=$SELF"
    "CORE_TEST_PG_HOST=$HOST" "CORE_TEST_PG_PORT=$PG_PORT" "CORE_TEST_PG_USER=$USER_NAME"
    "CORE_TEST_PG_PASSWORD=$USER_PASS" "CORE_TEST_PG_DB=$DB_NAME"
    "CORE_TEST_MYSQL_HOST=$HOST" "CORE_TEST_MYSQL_PORT=$MYSQL_PORT" "CORE_TEST_MYSQL_USER=$USER_NAME"
    "CORE_TEST_MYSQL_PASSWORD=$USER_PASS" "CORE_TEST_MYSQL_SOCKET=$BASE/mariadb/mariadb.sock"
    "CORE_TEST_SQLITE_DIR=$BASE/sqlite"
    "CORE_TEST_REDIS_ADDR=$HOST:$REDIS_PORT" "CORE_TEST_REDIS_CLUSTER_ADDRS=$cluster"
    "CORE_TEST_MQTT_HOST=$HOST" "CORE_TEST_MQTT_PORT=$MQTT_PORT"
    "CORE_TEST_AMQP_HOST=$HOST" "CORE_TEST_AMQP_PORT=$AMQP_PORT" "CORE_TEST_AMQP_USER=$USER_NAME"
    "CORE_TEST_AMQP_PASSWORD=$USER_PASS"
    "CORE_TEST_ETCD_ENDPOINT=http://$HOST:$ETCD_CLIENT_PORT"
    "CORE_TEST_INFLUX_ADDR=http://$HOST:$INFLUX_HTTP_PORT"
  )
  local x
  for x in "${kv[@]}"; do
    local v=${x#*=}
    [[ $v =~ ^[A-Za-z0-9_./:,@+=-]*$ ]] || v=$(printf '%q' "$v")
    printf 'export %s=%s\n' "${x%%=*}" "$v"
  done
  echo "export ETCDCTL_API=3"
}

usage() {
  sed -n '2,/^set /p' "$SELF" | sed '$d' | sed 's/^# \{0,1\}//'
}

main() {
  local cmd=${1:-}
  [ $# -gt 0 ] && shift
  case "$cmd" in
    start) cmd_start "$@" ;;
    stop) cmd_stop "$@" ;;
    restart) cmd_stop "$@"; cmd_start "$@" ;;
    status) cmd_status "$@" ;;
    env) cmd_env ;;
    reset) cmd_stop; rm -rf "$BASE"; say "removed $BASE" ;;
    rabbitmqctl) rabbitmqctl_cmd "$@" ;;
    -h | --help | help) usage ;;
    *) usage >&2; exit 2 ;;
  esac
}

main "$@"
