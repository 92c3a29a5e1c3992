#!/usr/bin/env bash
# services.sh start|stop|status PROFILE
# Project-local MariaDB and Redis on loopback, data under .local/PROFILE. Started servers are
# stopped by their PID. PROFILE "dev" serves config/dev.yaml; "test" is used by the test run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cmd=${1:?start|stop|status}
profile=${2:-dev}

case "$profile" in
  dev) db_port=${ORVEX_LOCAL_DB_PORT:-23061}; redis_port=${ORVEX_LOCAL_REDIS_PORT:-23791}; db_name=orvex ;;
  test) db_port=${ORVEX_LOCAL_DB_PORT:-23062}; redis_port=${ORVEX_LOCAL_REDIS_PORT:-23792}; db_name=orvex_test ;;
  *) echo "unknown profile $profile" >&2; exit 2 ;;
esac
db_user=orvex
db_password=${ORVEX_LOCAL_DB_PASSWORD:-orvex-local}

base=$root/.local/$profile
mdir=$base/mariadb
rdir=$base/redis
sock=$mdir/m.sock

source scripts/lib/proc.sh
source scripts/lib/db.sh

mysql_root() { mariadb --no-defaults --socket="$sock" -uroot "$@"; }

start_mariadb() {
  mkdir -p "$mdir"
  if alive "$mdir/m.pid"; then return; fi
  if [ ! -d "$mdir/data/mysql" ]; then
    mariadb-install-db --no-defaults --user="$(id -un)" --datadir="$mdir/data" \
      --auth-root-authentication-method=socket --skip-test-db >"$mdir/install.log" 2>&1
  fi
  mariadbd --no-defaults --user="$(id -un)" --datadir="$mdir/data" --bind-address=127.0.0.1 \
    --port="$db_port" --socket="$sock" --pid-file="$mdir/m.pid" --log-error="$mdir/m.err" \
    --skip-name-resolve --skip-log-bin --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci --innodb-buffer-pool-size=64M >/dev/null 2>&1 &
  for _ in $(seq 1 300); do
    mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1 || {
    echo "MariaDB did not start; see $mdir/m.err" >&2; tail -20 "$mdir/m.err" >&2; exit 1; }
  db_setup_sql "$db_name" "$db_user" "$db_password" | mysql_root
  mysql_root "$db_name" <db/schema.sql
}

start_redis() {
  mkdir -p "$rdir"
  if alive "$rdir/redis.pid"; then return; fi
  redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$rdir" --save '' --appendonly no \
    --daemonize yes --pidfile "$rdir/redis.pid" --logfile "$rdir/redis.log"
  for _ in $(seq 1 100); do
    redis-cli -p "$redis_port" ping >/dev/null 2>&1 && return
    sleep 0.05
  done
  echo "Redis did not start; see $rdir/redis.log" >&2
  exit 1
}

case "$cmd" in
  start) start_mariadb; start_redis
    echo "MariaDB 127.0.0.1:$db_port ($db_name), Redis 127.0.0.1:$redis_port"
    ;;
  stop)
    if alive "$mdir/m.pid"; then
      mariadb-admin --no-defaults --socket="$sock" -uroot shutdown >/dev/null 2>&1 || true
      stop_pidfile "$mdir/m.pid"
    fi
    stop_pidfile "$rdir/redis.pid"
    ;;
  status)
    alive "$mdir/m.pid" && echo "mariadb running (pid $(cat "$mdir/m.pid"))" || echo "mariadb stopped"
    alive "$rdir/redis.pid" && echo "redis running (pid $(cat "$rdir/redis.pid"))" || echo "redis stopped"
    ;;
  env)  # variables that the integration tests read
    echo "export ORVEX_TEST_DB_HOST=127.0.0.1 ORVEX_TEST_DB_PORT=$db_port ORVEX_TEST_DB_USER=$db_user"
    echo "export ORVEX_TEST_DB_PASSWORD=$db_password ORVEX_TEST_DB_NAME=$db_name"
    echo "export ORVEX_TEST_DB_SOCKET=$sock ORVEX_TEST_REDIS_PORT=$redis_port"
    ;;
  *) echo "usage: $0 start|stop|status|env PROFILE" >&2; exit 2 ;;
esac
