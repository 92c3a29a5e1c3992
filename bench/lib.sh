# Helpers for bench/run: packages, private MariaDB/Redis/nginx, the server, wrk and the figures.
# Sourced, not run. Every process started here is recorded by PID and stopped by bench_cleanup.

bench_log() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
bench_die() { bench_log "error: $*"; exit 1; }

# Writes one figure; report.py turns the file into RESULTS.md.
record() { printf '%s=%s\n' "$1" "$2" >>"$BENCH_RESULTS"; }

# Installs the Debian packages the benchmarks drive, without letting their services start.
bench_install_packages() {
  local want=(wrk nginx-light redis-tools redis-server linux-perf curl python3 mariadb-server mariadb-client
              sysbench)
  local missing=() p
  for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" && continue
    # Any nginx flavour serves the comparison.
    if [ "$p" = nginx-light ] && command -v nginx >/dev/null 2>&1; then continue; fi
    if [ "$p" = python3 ] && command -v python3 >/dev/null 2>&1; then continue; fi
    missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  bench_log "installing: ${missing[*]}"
  # A package's own service (nginx on port 80) must not start: policy-rc.d says no.
  local policy=/usr/sbin/policy-rc.d made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod +x "$policy"
    made_policy=1
  fi
  local rc=0
  $sudo apt-get update -qq || rc=$?
  [ $rc -eq 0 ] && { DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null || rc=$?; }
  [ $made_policy -eq 1 ] && $sudo rm -f "$policy"
  [ $rc -eq 0 ] || bench_die "apt-get failed for: ${missing[*]}"
}

# listening, port_free, pid_alive, stop_pid PID [SIGNAL], ...
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/proc.sh"

# ---- MariaDB and Redis, private to the benchmark ----

mariadb_sql() { mariadb --no-defaults --socket="$BENCH_WORK/mariadb/m.sock" -uroot "$@"; }

start_mariadb() {
  local d=$BENCH_WORK/mariadb
  mkdir -p "$d"
  if [ ! -d "$d/data/mysql" ]; then
    mariadb-install-db --no-defaults --user="$(id -un)" --datadir="$d/data" \
      --auth-root-authentication-method=socket --skip-test-db >"$d/install.log" 2>&1 ||
      bench_die "mariadb-install-db failed; see $d/install.log"
  fi
  port_free "$DB_PORT" || bench_die "port $DB_PORT is taken (set ORVEX_BENCH_PORT_BASE)"
  mariadbd --no-defaults --user="$(id -un)" --datadir="$d/data" --bind-address=127.0.0.1 \
    --port="$DB_PORT" --socket="$d/m.sock" --pid-file="$d/m.pid" --log-error="$d/m.err" \
    --skip-name-resolve --skip-log-bin --character-set-server=utf8mb4 \
    --collation-server=utf8mb4_general_ci --innodb-buffer-pool-size=512M --max-connections=500 \
    --performance-schema=ON --performance-schema-consumer-events-statements-current=ON \
    --performance-schema-consumer-statements-digest=ON >/dev/null 2>&1 &
  MARIADB_PID=$!
  local i
  for i in $(seq 1 300); do
    mariadb-admin --no-defaults --socket="$d/m.sock" -uroot ping >/dev/null 2>&1 && break
    pid_alive "$MARIADB_PID" || break
    sleep 0.1
  done
  mariadb-admin --no-defaults --socket="$d/m.sock" -uroot ping >/dev/null 2>&1 ||
    { tail -20 "$d/m.err" >&2; bench_die "MariaDB did not start"; }
  # A fresh database per run, so the benchmark user can always be registered (and gets ID 1,
  # the administrator).
  mariadb_sql <<SQL
DROP DATABASE IF EXISTS \`$DB_NAME\`;
CREATE DATABASE \`$DB_NAME\` CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS '$DB_USER'@'127.0.0.1' IDENTIFIED BY '$DB_PASSWORD';
GRANT ALL PRIVILEGES ON \`$DB_NAME\`.* TO '$DB_USER'@'127.0.0.1';
SQL
  mariadb_sql "$DB_NAME" <"$BENCH_ROOT/db/schema.sql"
}

# ps_statements YES|NO: performance_schema's statement instruments on or off.
ps_statements() {
  mariadb_sql -e "UPDATE performance_schema.setup_instruments SET ENABLED = '$1', TIMED = '$1'
    WHERE NAME LIKE 'statement/%'"
}

stop_mariadb() {
  pid_alive "${MARIADB_PID:-}" || return 0
  mariadb-admin --no-defaults --socket="$BENCH_WORK/mariadb/m.sock" -uroot shutdown >/dev/null 2>&1 || true
  stop_pid "$MARIADB_PID"
}

redis() { redis-cli -p "$REDIS_PORT" "$@"; }

start_redis() {
  local d=$BENCH_WORK/redis
  mkdir -p "$d"
  port_free "$REDIS_PORT" || bench_die "port $REDIS_PORT is taken (set ORVEX_BENCH_PORT_BASE)"
  # Foreground process in the background, so $! is the server itself.
  redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --dir "$d" --save '' --appendonly no \
    --daemonize no --logfile "$d/redis.log" >/dev/null 2>&1 &
  REDIS_PID=$!
  local i
  for i in $(seq 1 100); do
    redis ping >/dev/null 2>&1 && return 0
    pid_alive "$REDIS_PID" || break
    sleep 0.05
  done
  tail -20 "$d/redis.log" >&2
  bench_die "Redis did not start"
}

# ---- nginx answering the health bytes ----

start_nginx() {
  local d=$BENCH_WORK/nginx body=$1 reqid=$2
  mkdir -p "$d/logs" "$d/tmp"
  port_free "$NGINX_PORT" || bench_die "port $NGINX_PORT is taken (set ORVEX_BENCH_PORT_BASE)"
  cat >"$d/nginx.conf" <<EOF
worker_processes $CORES;
pid $d/nginx.pid;
error_log $d/logs/error.log warn;
daemon off;
events { worker_connections 20000; }
http {
  access_log off;
  server_tokens off;
  keepalive_requests 1000000000;
  keepalive_timeout 120s;
  client_body_temp_path $d/tmp/body;
  proxy_temp_path $d/tmp/proxy;
  fastcgi_temp_path $d/tmp/fastcgi;
  uwsgi_temp_path $d/tmp/uwsgi;
  scgi_temp_path $d/tmp/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /health {
      default_type "application/json; charset=utf-8";
      add_header X-Request-Id $reqid;
      return 200 '$body';
    }
  }
}
EOF
  nginx -p "$d" -c "$d/nginx.conf" -e "$d/logs/error.log" >/dev/null 2>&1 &
  NGINX_PID=$!
  wait_http "http://127.0.0.1:$NGINX_PORT/health" "$NGINX_PID" ||
    { cat "$d/logs/error.log" >&2; bench_die "nginx did not start"; }
}

stop_nginx() { stop_pid "${NGINX_PID:-}" QUIT; NGINX_PID=; }

# wait_http URL PID: until URL answers 200, or PID exits, or 20 s pass.
wait_http() {
  local url=$1 pid=$2 i
  for i in $(seq 1 200); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$url" 2>/dev/null)" = 200 ] && return 0
    pid_alive "$pid" || return 1
    sleep 0.1
  done
  return 1
}

# ---- the server under test ----

write_server_config() {
  local d=$BENCH_WORK/srv
  mkdir -p "$d/config"
  cat >"$d/config/bench.yaml" <<EOF
server:
  port: "$SERVER_PORT"
  mode: release
database:
  host: 127.0.0.1
  port: $DB_PORT
  username: $DB_USER
  password: "$DB_PASSWORD"
  dbname: $DB_NAME
  charset: utf8mb4
  parseTime: true
  loc: Local
  maxIdleConns: 100
  maxOpenConns: 100
  # The Galera runs set these through ORVEX_DATABASE.ADDRS and ORVEX_DATABASE.CAUSALREADS.
  addrs: []
  causalReads: true
redis:
  host: 127.0.0.1
  port: $REDIS_PORT
  password: ""
  db: 0
  poolSize: 0
  cluster: false
  addrs: []
jwt:
  secret: bench-only-secret-0123456789abcdef
  expireHours: 24
rateLimit:
  enabled: true
  requests: $LIMIT_REQUESTS
  window: 3600
cors:
  allowOrigins:
    - http://localhost:3000
  allowMethods: [GET, POST, PUT, DELETE, OPTIONS]
  allowHeaders: [Origin, Content-Type, Authorization]
log:
  level: info
  format: text
  output: stdout
admin:
  addr: ""
# Off here; the revocation server turns it on through ORVEX_AUTH_REVOCATION.
auth:
  revocation: false
EOF
}

# start_server LABEL LIMITER(true|false) PORT [CPU_LIST]: sets STARTED_PID. The access log (standard
# output) goes to /dev/null, the application log to out/server-LABEL.err. With BENCH_ADMIN_ADDR
# set the operations listener (metrics) is on at that address. SERVER_ENV (an array of
# NAME=VALUE) adds to the server's environment.
start_server() {
  local label=$1 limiter=$2 port=$3 cpus=${4:-} d=$BENCH_WORK/srv
  port_free "$port" || bench_die "port $port is taken (set ORVEX_BENCH_PORT_BASE)"
  local pin=()
  [ -n "$cpus" ] && pin=(taskset -c "$cpus")
  (cd "$d" && exec env -u APP_ENV "ORVEX_RATELIMIT.ENABLED=$limiter" "ORVEX_SERVER.PORT=$port" \
     "ORVEX_ADMIN.ADDR=${BENCH_ADMIN_ADDR:-}" \
     "ORVEX_SWAGGER_DIR=$BENCH_ROOT/node_modules/swagger-ui-dist" ${SERVER_ENV[@]+"${SERVER_ENV[@]}"} \
     "${pin[@]}" "$SERVER_BIN" -env bench) >/dev/null 2>"$BENCH_WORK/server-$label.err" &
  STARTED_PID=$!
  SERVER_PIDS+=("$STARTED_PID")
  wait_http "http://127.0.0.1:$port/health" "$STARTED_PID" ||
    { tail -20 "$BENCH_WORK/server-$label.err" >&2; bench_die "the server did not start ($label)"; }
}

# scrape_loop URL: fetches URL once a second until stopped (a Prometheus at a short interval).
scrape_loop() {
  while :; do
    curl -s -o /dev/null "$1" || true
    sleep 1
  done
}

stop_servers() {
  local p
  for p in "${SERVER_PIDS[@]}"; do stop_pid "$p"; done
  SERVER_PIDS=()
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# ---- load ----

# wait_idle PID: until process PID uses under a fifth of a core (or 15 s pass); no-op without PID.
# Requests that wrk left behind when it stopped are still being served until then.
wait_idle() {
  pid_alive "${1:-}" || return 0
  local hz i before after
  hz=$(getconf CLK_TCK)
  cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
  before=$(cpu_ticks "$1")
  for i in $(seq 1 60); do
    sleep 0.25
    after=$(cpu_ticks "$1")
    ((after - before < hz / 20)) && return 0
    before=$after
  done
  bench_log "the server was still busy 15 s after the run"
}

# cpu_seconds PID...: user plus system CPU seconds the processes (all their threads) used so far;
# a PID that is gone counts nothing.
cpu_seconds() {
  local p t=0 hz
  hz=$(getconf CLK_TCK)
  for p; do
    # Fields after the command name, which sits in parentheses and may hold spaces.
    [ -r "/proc/$p/stat" ] && t=$((t + $(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
  done
  awk -v t="$t" -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }'
}

# group_cpu LABEL=PID,PID...: cpu_seconds of the group's processes.
group_cpu() {
  local pids=${1#*=}
  # shellcheck disable=SC2086 # one word per PID
  cpu_seconds ${pids//,/ }
}

now_s() { awk -v ns="$(date +%s%N)" 'BEGIN { printf "%.3f", ns / 1e9 }'; }

# run_wrk NAME REP CONNECTIONS URL [wrk options...]: measured run number REP (after a warm-up
# when REP is 1); records NAME.REP.rps, .p50_us, .p75_us, .p90_us, .p99_us, .requests and
# .errors (non-2xx answers plus socket errors and time-outs; with BENCH_REGISTER set, every
# answer but 200 plus socket errors and time-outs, and .non200 alone).
# BENCH_HOOK names a function called as `HOOK start NAME.REP` right before the measured run and
# `HOOK stop NAME.REP` right after it. BENCH_CPU ("label=PID,PID label=PID ...") records the cores
# each group of processes used over the measured run (CPU seconds ÷ wall seconds) as
# NAME.REP.cores_LABEL, and wrk's own as NAME.REP.cores_wrk.
run_wrk() {
  local name=$1 rep=$2 conns=$3 url=$4
  shift 4
  local threads=$WRK_THREADS
  ((conns < threads)) && threads=$conns
  local cmd=(wrk -t"$threads" -c"$conns" --timeout 10s -s "$BENCH_DIR/wrk.lua" "$@")
  # Registration names: a prefix per wrk process (warm-up and measured run apart), the script
  # adds thread and counter; the database is new each bench/run.
  local reg=${BENCH_REGISTER:+r$rep}
  if ((WARMUP > 0 && rep == 1)); then
    BENCH_REGISTER=${reg:+${reg}w} "${WRK_PIN[@]}" "${cmd[@]}" -d"${WARMUP}s" "$url" >/dev/null
    wait_idle "${BENCH_SETTLE_PID:-}"
  fi
  local txt=$BENCH_WORK/wrk-$name.$rep.txt group groups=() cpu0=() cpu1=() t0 t1 i
  read -ra groups <<<"${BENCH_CPU:-}"
  [ -z "${BENCH_HOOK:-}" ] || "$BENCH_HOOK" start "$name.$rep"
  for group in "${groups[@]}"; do cpu0+=("$(group_cpu "$group")"); done
  t0=$(now_s)
  # bash's time reports wrk's CPU (it has exited by then, so /proc no longer has it).
  local TIMEFORMAT='%U %S'
  { time BENCH_REGISTER=${reg:+${reg}m} "${WRK_PIN[@]}" "${cmd[@]}" -d"${DURATION}s" "$url" >"$txt" \
      2>"$txt.err"; } 2>"$txt.time" || { cat "$txt.err" >&2; bench_die "wrk failed for $name"; }
  t1=$(now_s)
  for group in "${groups[@]}"; do cpu1+=("$(group_cpu "$group")"); done
  [ -z "${BENCH_HOOK:-}" ] || "$BENCH_HOOK" stop "$name.$rep"
  if ((${#groups[@]})); then
    for i in "${!groups[@]}"; do
      record "$name.$rep.cores_${groups[i]%%=*}" "$(awk -v a="${cpu0[i]}" -v b="${cpu1[i]}" -v t0="$t0" -v t1="$t1" \
        'BEGIN { printf "%.2f", (b - a) / (t1 - t0) }')"
    done
    record "$name.$rep.cores_wrk" "$(awk -v t0="$t0" -v t1="$t1" '{ printf "%.2f", ($1 + $2) / (t1 - t0) }' "$txt.time")"
  fi
  wait_idle "${BENCH_SETTLE_PID:-}"
  local line
  line=$(grep '^BENCH_JSON ' "$txt" | tail -1)
  [ -n "$line" ] || bench_die "no summary from wrk for $name"
  python3 - "$name.$rep" "${line#BENCH_JSON }" >>"$BENCH_RESULTS" <<'EOF'
import json, sys
name, s = sys.argv[1], json.loads(sys.argv[2])
sockets = s["err_connect"] + s["err_read"] + s["err_write"] + s["err_timeout"]
if "non200" in s:
    # 4xx and 5xx are among them: wrk counts those as err_status as well.
    errors = s["non200"] + sockets
    print(f"{name}.non200={s['non200']}")
else:
    errors = s["err_status"] + sockets
print(f"{name}.rps={s['rps']:.0f}")
for p in (50, 75, 90):
    print(f"{name}.p{p}_us={s[f'p{p}_us']}")
print(f"{name}.p99_us={s['p99_us']}")
print(f"{name}.requests={s['requests']}")
print(f"{name}.errors={errors}")
EOF
  bench_log "$name #$rep: $(grep "^$name.$rep.rps=" "$BENCH_RESULTS" | tail -1 | cut -d= -f2) req/s"
}

# capture_limiter_command PORT: the limiter's Redis command as the server on PORT sends it,
# captured with MONITOR, one argument per NUL-terminated field; empty when it sends no script.
capture_limiter_command() {
  local mon=$BENCH_WORK/monitor.txt i
  # redis-cli itself in the background (not the redis function's subshell), so that stopping
  # $! ends MONITOR: left running, it would slow every later Redis command.
  redis-cli -p "$REDIS_PORT" monitor >"$mon" 2>/dev/null &
  local mpid=$!
  # MONITOR answers OK once it is in place; on a loaded machine that can take a while.
  for i in $(seq 1 100); do grep -q '^OK' "$mon" 2>/dev/null && break; sleep 0.05; done
  for i in $(seq 1 20); do
    curl -s -o /dev/null "http://127.0.0.1:$1/health"
    grep -qi '"eval' "$mon" 2>/dev/null && break
    sleep 0.1
  done
  sleep 0.2
  stop_pid "$mpid"
  python3 "$BENCH_DIR/monitor_cmd.py" "$mon"
}

# ---- sysbench against the same MariaDB ----

sysbench_args() {
  printf '%s\n' oltp_point_select --db-driver=mysql --mysql-host=127.0.0.1 --mysql-port="$DB_PORT" \
    --mysql-user="$SB_USER" --mysql-password="$SB_PASSWORD" --mysql-db="$SB_DB" --tables=1 \
    --table-size="$SB_ROWS"
}

# sysbench_prepare: its own database and user on the benchmark's MariaDB, one table of SB_ROWS rows.
sysbench_prepare() {
  mariadb_sql <<SQL
DROP DATABASE IF EXISTS \`$SB_DB\`;
CREATE DATABASE \`$SB_DB\`;
CREATE USER IF NOT EXISTS '$SB_USER'@'127.0.0.1' IDENTIFIED BY '$SB_PASSWORD';
GRANT ALL PRIVILEGES ON \`$SB_DB\`.* TO '$SB_USER'@'127.0.0.1';
SQL
  SB_PREPARED=1
  record sysbench.rows "$SB_ROWS"
  local args
  mapfile -t args < <(sysbench_args)
  bench_log "sysbench: preparing $SB_ROWS rows in $SB_DB"
  sysbench "${args[@]}" prepare >"$BENCH_WORK/sysbench-prepare.txt" 2>&1 ||
    { tail -5 "$BENCH_WORK/sysbench-prepare.txt" >&2; bench_log "sysbench prepare failed: no MariaDB figure"
      record sysbench.note "sysbench prepare failed"; SB_PREPARED=2; }
}

sysbench_cleanup() {
  mariadb_sql -e "DROP DATABASE IF EXISTS \`$SB_DB\`; DROP USER IF EXISTS '$SB_USER'@'127.0.0.1';" || true
  SB_PREPARED=0
}

# run_sysbench REP THREADS [NAME]: oltp_point_select (one primary-key SELECT per event, prepared)
# for the run's duration, after a warm-up when REP is 1; records NAME.REP.tps, .qps, .p99_us,
# .errors (NAME defaults to sysbench).
run_sysbench() {
  ((SB_PREPARED == 1)) || return 0
  local rep=$1 threads=$2 name=${3:-sysbench} txt=$BENCH_WORK/${3:-sysbench}.$1.txt args
  mapfile -t args < <(sysbench_args)
  # This sysbench has no --warmup-time: a short run of its own, as wrk's warm-up.
  if ((WARMUP > 0 && rep == 1)); then
    sysbench "${args[@]}" --threads="$threads" --time="$WARMUP" run >/dev/null 2>&1 || true
  fi
  sysbench "${args[@]}" --threads="$threads" --time="$DURATION" --percentile=99 run >"$txt" 2>&1 ||
    { bench_log "sysbench failed: $(tail -2 "$txt")"; return 0; }
  python3 - "$name.$rep" "$txt" >>"$BENCH_RESULTS" <<'EOF'
import re, sys
name, text = sys.argv[1], open(sys.argv[2], encoding="utf-8").read()
def per_sec(label):
    m = re.search(r"^\s*" + label + r":\s+(\d+)\s+\(([\d.]+) per sec", text, re.M)
    return (int(m.group(1)), float(m.group(2))) if m else (None, None)
n, tps = per_sec("transactions")
_, qps = per_sec("queries")
ignored, _ = per_sec("ignored errors")
p99 = re.search(r"^\s*99th percentile:\s+([\d.]+)", text, re.M)
if tps is not None:
    print(f"{name}.tps={tps:.0f}")
    print(f"{name}.qps={qps:.0f}")
    print(f"{name}.requests={n}")
    print(f"{name}.errors={ignored or 0}")
if p99:
    print(f"{name}.p99_us={float(p99.group(1)) * 1000:.0f}")
EOF
  bench_log "$name #$rep: $(grep "^$name.$rep.qps=" "$BENCH_RESULTS" | tail -1 | cut -d= -f2) queries/s"
}
