#!/usr/bin/env bash
# cluster.sh start DIR [N] [plain|cluster] | stop DIR | restart DIR I | rolling DIR | port DIR
# N instances of the server (default 3) behind nginx, on loopback, sharing one MariaDB and one
# Redis: a private redis-server (plain) or a private 6-node Redis Cluster (scripts/redis_cluster.sh).
# Everything runs under DIR and is stopped by PID. nginx is the instances' one trusted proxy
# (ORVEX_TRUSTED_PROXIES=127.0.0.1); it sets X-Forwarded-For, retries connection errors and
# time-outs on the next instance for idempotent requests only (nginx's rule), and takes an instance
# out for fail_timeout after a failure (passive health checks). Open-source nginx has no active
# health checks, so the script plays the balancer that polls /readyz: an instance stopped with
# SIGTERM answers 503 there at once and keeps serving for server.drainDelay (CLUSTER_DRAIN_DELAY,
# default 2 s); once the 503 is seen the instance is marked down in nginx's upstream (reload), and
# it is marked up again once it is ready after its restart.
#   restart DIR I   SIGTERM to instance I, take it out of nginx when its /readyz answers 503, wait
#                   for its exit, start it again, wait until it is ready, put it back
#   rolling DIR     restart every instance in turn
#   port DIR        nginx's port
# MariaDB: ORVEX_TEST_DB_HOST/PORT/USER/PASSWORD and CLUSTER_DB_NAME (default ORVEX_TEST_DB_NAME),
# else the dev profile of scripts/services.sh; CLUSTER_DB_ADDRS (comma-separated host:port) makes
# the instances use those nodes of a Galera cluster (database.addrs). The binary: ORVEX_BINARY, else build/cmd/orvex-api.
# Limiter: CLUSTER_REQUESTS (default 100) per CLUSTER_WINDOW seconds (default 60).
# Ready means: /readyz on the instance's admin address answers 200.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmd=${1:?start|stop|restart|rolling|port}
dir=${2:?directory}
bin=${ORVEX_BINARY:-$root/build/cmd/orvex-api}
source "$root/scripts/lib/proc.sh"

http_status() {  # port path: the status code, or nothing
  local reply
  reply=$( (exec 3<>"/dev/tcp/127.0.0.1/$1" && printf 'GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' "$2" >&3 &&
    timeout 2 head -c 12 <&3) 2>/dev/null) || return 0
  echo "${reply:9:3}"
}

ready() {  # instance
  local d=$dir/i$1
  alive "$d/pid" || return 1
  [ "$(http_status "$(cat "$d/admin_port")" /readyz)" = 200 ]
}

redis_section() {
  if [ "$(cat "$dir/redis_mode")" = cluster ]; then
    local seeds
    seeds=$(sed 's/^/127.0.0.1:/' "$dir/redis/ports" | paste -sd, -)
    printf '  host: 127.0.0.1\n  port: %s\n  password: ""\n  db: 0\n  poolSize: 0\n  cluster: true\n  addrs: [%s]\n' \
      "$(head -1 "$dir/redis/ports")" "$seeds"
  else
    printf '  host: 127.0.0.1\n  port: %s\n  password: ""\n  db: 0\n  poolSize: 0\n' "$(cat "$dir/redis/port")"
  fi
}

write_config() {  # instance
  local d=$dir/i$1
  mkdir -p "$d/config"
  cat >"$d/config/prod.yaml" <<YAML
server:
  port: "$(cat "$d/port")"
  mode: release
  shutdownTimeout: 10
  drainDelay: ${CLUSTER_DRAIN_DELAY:-2}
admin:
  addr: "127.0.0.1:$(cat "$d/admin_port")"
database:
  host: ${ORVEX_TEST_DB_HOST:-127.0.0.1}
  port: ${ORVEX_TEST_DB_PORT:-${ORVEX_LOCAL_DB_PORT:-23061}}
  username: ${ORVEX_TEST_DB_USER:-orvex}
  password: "${ORVEX_TEST_DB_PASSWORD:-orvex-local}"
  dbname: ${CLUSTER_DB_NAME:-${ORVEX_TEST_DB_NAME:-orvex}}
  charset: utf8mb4
  parseTime: true
  loc: Local
  maxIdleConns: 10
  maxOpenConns: 50
$([ -z "${CLUSTER_DB_ADDRS:-}" ] || echo "  addrs: [$CLUSTER_DB_ADDRS]")
redis:
$(redis_section)
jwt:
  secret: cluster-script-secret
  expireHours: 24
rateLimit:
  enabled: true
  requests: ${CLUSTER_REQUESTS:-100}
  window: ${CLUSTER_WINDOW:-60}
cors:
  allowOrigins: [http://localhost:3000]
  allowMethods: [GET, POST, PUT, DELETE, OPTIONS]
  allowHeaders: [Origin, Content-Type, Authorization]
log:
  level: info
  format: text
  output: stdout
YAML
}

start_instance() {  # instance
  local d=$dir/i$1
  (cd "$d" && ORVEX_TRUSTED_PROXIES=127.0.0.1 exec "$bin" -env prod >>"$d/stdout.log" 2>>"$d/stderr.log") &
  echo $! >"$d/pid"
  for _ in $(seq 1 300); do
    ready "$1" && return 0
    alive "$d/pid" || break
    sleep 0.1
  done
  echo "instance $1 did not get ready; see $d/stderr.log" >&2
  tail -5 "$d/stderr.log" >&2
  return 1
}

# Marks an instance down (1) or up (0) in nginx's upstream and reloads nginx, when it runs.
set_out() {  # instance, 1 or 0
  if [ "$2" = 1 ]; then touch "$dir/i$1/out"; else rm -f "$dir/i$1/out"; fi
  alive "$dir/nginx/nginx.pid" || return 0
  write_nginx
  kill -HUP "$(cat "$dir/nginx/nginx.pid")"
  sleep 0.3  # the new workers take over; the old ones finish what they hold
}

stop_instance() {  # instance
  local pf=$dir/i$1/pid
  alive "$pf" || return 0
  local pid
  pid=$(cat "$pf")
  kill -TERM "$pid"
  # The balancer's poll: the instance serves on while /readyz says 503, and leaves the upstream
  # before its port closes.
  if alive "$dir/nginx/nginx.pid"; then
    for _ in $(seq 1 50); do
      [ "$(http_status "$(cat "$dir/i$1/admin_port")" /readyz)" = 503 ] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    set_out "$1" 1
  fi
  wait_exit "$pid" 300 || kill -9 "$pid" 2>/dev/null || true
}

restart_instance() {  # instance
  stop_instance "$1"
  start_instance "$1"
  [ -f "$dir/i$1/out" ] && set_out "$1" 0
  return 0
}

write_nginx() {
  local n=$dir/nginx upstreams="" i
  mkdir -p "$n/tmp"
  for i in $(seq 1 "$(cat "$dir/count")"); do
    local down=""
    [ -f "$dir/i$i/out" ] && down=" down"
    upstreams+="    server 127.0.0.1:$(cat "$dir/i$i/port") max_fails=1 fail_timeout=2s$down;"$'\n'
  done
  {
    [ "$(id -u)" -eq 0 ] && echo "user root;"
    cat <<NGINX
worker_processes 2;
error_log $n/error.log warn;
pid $n/nginx.pid;
events { worker_connections 4096; }
http {
  log_format upstream '\$status \$upstream_addr \$upstream_status "\$request"';
  access_log $n/access.log upstream;
  client_body_temp_path $n/tmp/body;
  proxy_temp_path $n/tmp/proxy;
  upstream orvex {
$upstreams  }
  server {
    listen 127.0.0.1:$(cat "$dir/nginx_port");
    location / {
      proxy_pass http://orvex;
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
      proxy_set_header X-Real-IP \$remote_addr;
      proxy_connect_timeout 2s;
      proxy_read_timeout 30s;
      proxy_next_upstream error timeout;
      proxy_next_upstream_tries 0;
    }
  }
}
NGINX
  } >"$n/nginx.conf"
}

start_redis() {
  mkdir -p "$dir/redis"
  if [ "$(cat "$dir/redis_mode")" = cluster ]; then
    "$root/scripts/redis_cluster.sh" start "$dir/redis" >/dev/null
  else
    free_port 10000 12000 >"$dir/redis/port"
    redis-server --port "$(cat "$dir/redis/port")" --bind 127.0.0.1 --dir "$dir/redis" --save '' --appendonly no \
      --daemonize yes --pidfile "$dir/redis/redis.pid" --logfile "$dir/redis/redis.log"
    for _ in $(seq 1 100); do redis-cli -p "$(cat "$dir/redis/port")" ping >/dev/null 2>&1 && return; sleep 0.05; done
    echo "redis did not start" >&2
    return 1
  fi
}

stop_all() {
  local pid
  if alive "$dir/nginx/nginx.pid"; then
    pid=$(cat "$dir/nginx/nginx.pid")
    kill -QUIT "$pid"
    wait_exit "$pid" 100 || kill -9 "$pid" 2>/dev/null || true
  fi
  # All at once: each one's drain delay runs alongside the others'.
  for d in "$dir"/i*; do [ -d "$d" ] && alive "$d/pid" && kill -TERM "$(cat "$d/pid")"; done
  for d in "$dir"/i*; do
    [ -d "$d" ] && alive "$d/pid" && { wait_exit "$(cat "$d/pid")" 300 || kill -9 "$(cat "$d/pid")" 2>/dev/null || true; }
  done
  if [ -f "$dir/redis/ports" ]; then
    "$root/scripts/redis_cluster.sh" stop "$dir/redis"
  elif alive "$dir/redis/redis.pid"; then
    pid=$(cat "$dir/redis/redis.pid")
    kill "$pid"
    wait_exit "$pid" 100 || kill -9 "$pid" 2>/dev/null || true
  fi
}

case "$cmd" in
  start)
    count=${3:-3}
    mode=${4:-plain}
    [[ $mode == plain || $mode == cluster ]] || { echo "redis mode: plain or cluster" >&2; exit 2; }
    mkdir -p "$dir"
    echo "$count" >"$dir/count"
    echo "$mode" >"$dir/redis_mode"
    trap 'stop_all' ERR
    start_redis
    for i in $(seq 1 "$count"); do
      mkdir -p "$dir/i$i"
      free_port 10000 12000 >"$dir/i$i/port"
      free_port 10000 12000 >"$dir/i$i/admin_port"
      write_config "$i"
      start_instance "$i"
    done
    free_port 10000 12000 >"$dir/nginx_port"
    write_nginx
    nginx -p "$dir/nginx" -c "$dir/nginx/nginx.conf" 2>"$dir/nginx/start.log"
    for _ in $(seq 1 100); do listening "$(cat "$dir/nginx_port")" && break; sleep 0.05; done
    listening "$(cat "$dir/nginx_port")" || { echo "nginx did not start" >&2; cat "$dir/nginx/start.log" >&2; false; }
    trap - ERR
    echo "nginx on 127.0.0.1:$(cat "$dir/nginx_port") in front of $count instances (redis: $mode)"
    ;;
  stop) stop_all ;;
  restart) restart_instance "${3:?instance}" ;;
  rolling)
    for i in $(seq 1 "$(cat "$dir/count")"); do restart_instance "$i"; done
    ;;
  port) cat "$dir/nginx_port" ;;
  *) echo "usage: $0 start DIR [N] [plain|cluster] | stop DIR | restart DIR I | rolling DIR | port DIR" >&2; exit 2 ;;
esac
