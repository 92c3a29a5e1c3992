#!/usr/bin/env bash
# galera.sh start DIR [N] | stop DIR | status DIR | env DIR | stop-node DIR I [SIGNAL] |
#           start-node DIR I | sql DIR I [DB] | with N COMMAND...
# A MariaDB Galera cluster of N nodes (default 3) on loopback, everything under DIR, every
# server started and stopped by its PID.
#   start       node 1 bootstraps the cluster (--wsrep-new-cluster), the others join it by rsync
#               SST; returns once every node is Synced. The schema (db/schema.sql) goes into the
#               database ORVEX_GALERA_DB (default orvex_test), and the user of scripts/services.sh
#               is created (replicated to every node).
#   env         ORVEX_GALERA_ADDRS="127.0.0.1:P1,..." (the nodes' SQL addresses) and the user
#   stop-node   SIGNAL (default TERM: a clean leave; KILL: a crash) to node I, waits for its exit
#   start-node  starts node I again (it rejoins by IST when the cluster still has its writes)
#   sql         runs standard input as root on node I
#   with        starts N nodes in a scratch directory, runs COMMAND with the test variables of
#               scripts/services.sh pointing at node 1 and ORVEX_TEST_DB_ADDRS at every node, stops
#               the cluster and exits with COMMAND's status
# Every port (SQL, gcomm, IST, SST) is taken below 32768: a node reconnecting to a peer would
# otherwise take a port from the ephemeral range that a peer then can't listen on. The nodes run
# as the mysql user with DIR owned by it (rsync's SST daemon can't drop to nobody under root).
# Node settings are the guide's (docs/scale-out.md): ROW binlog, autoinc lock mode 2, and
# auto-increment control off with increment 1, so that the first account gets ID 1 whatever node
# it is registered through. ORVEX_GALERA_AUTOINC_CONTROL=ON keeps Galera's per-node offsets.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmd=${1:?start|stop|status|env|stop-node|start-node|sql|with}
if [ "$cmd" = with ]; then
  n=${2:?node count}
  shift 2
  scratch=$(mktemp -d /tmp/orvex-galera.XXXXXX)
  chmod 755 "$scratch"
  trap '"$root/scripts/galera.sh" stop "$scratch"; rm -rf "$scratch"' EXIT
  "$root/scripts/galera.sh" start "$scratch" "$n" >/dev/null
  eval "$("$root/scripts/galera.sh" env "$scratch")"
  first=${ORVEX_GALERA_ADDRS%%,*}
  status=0
  ORVEX_TEST_DB_HOST=127.0.0.1 ORVEX_TEST_DB_PORT=${first##*:} ORVEX_TEST_DB_USER=$ORVEX_GALERA_USER \
    ORVEX_TEST_DB_PASSWORD=$ORVEX_GALERA_PASSWORD ORVEX_TEST_DB_NAME=$ORVEX_GALERA_DB \
    ORVEX_TEST_DB_ADDRS=$ORVEX_GALERA_ADDRS "$@" || status=$?
  exit "$status"
fi
dir=${2:?directory}
db_name=${ORVEX_GALERA_DB:-orvex_test}
db_user=orvex
db_password=${ORVEX_LOCAL_DB_PASSWORD:-orvex-local}
provider=/usr/lib/galera/libgalera_smm.so
run_as=mysql
[ "$(id -u)" -eq 0 ] || run_as=$(id -un)

source "$(dirname "$0")/lib/proc.sh"
source "$(dirname "$0")/lib/db.sh"
# A port nothing is bound to (loopback), from 25000-31999: below the ephemeral range. Replaces
# proc.sh's: it binds to check and skips the ports given.
free_port() {
  python3 - "$@" <<'PY'
import random, socket, sys
taken = set(int(a) for a in sys.argv[1:])
while True:
    p = random.randint(25000, 31999)
    if p in taken:
        continue
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
    except OSError:
        continue
    finally:
        s.close()
    print(p)
    break
PY
}
node_dir() { echo "$dir/n$1"; }
port_of() { sed -n "$2p" "$(node_dir "$1")/ports"; }  # node, 1=sql 2=gcomm 3=ist 4=sst
count() { cat "$dir/nodes"; }
sql_root() { mariadb --no-defaults --socket="$(node_dir "$1")/m.sock" -uroot -N -B "${@:2}"; }
state_of() { sql_root "$1" -e "SHOW GLOBAL STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null | cut -f2; }

gcomm_list() {
  local i out=""
  for i in $(seq 1 "$(count)"); do out+="${out:+,}127.0.0.1:$(port_of "$i" 2)"; done
  echo "$out"
}

launch() {  # node [extra options]
  local i=$1 d
  d=$(node_dir "$i")
  shift
  local control=${ORVEX_GALERA_AUTOINC_CONTROL:-OFF}
  local autoinc=(--wsrep-auto-increment-control="$control")
  [ "$control" = OFF ] && autoinc+=(--auto-increment-increment=1 --auto-increment-offset=1)
  # Short failure detection: a killed node is evicted in about two seconds, not the defaults'
  # five to fifteen, which is how long writes on the others wait for it.
  local opts="gmcast.listen_addr=tcp://127.0.0.1:$(port_of "$i" 2);ist.recv_addr=127.0.0.1:$(port_of "$i" 3)"
  opts+=";gcache.size=64M;evs.keepalive_period=PT0.5S;evs.inactive_check_period=PT0.5S"
  opts+=";evs.suspect_timeout=PT2S;evs.inactive_timeout=PT3S;evs.install_timeout=PT3S"
  rm -f "$d/m.pid"
  mariadbd --no-defaults --user="$run_as" --datadir="$d/data" --bind-address=127.0.0.1 \
    --port="$(port_of "$i" 1)" --socket="$d/m.sock" --pid-file="$d/m.pid" --log-error="$d/m.err" \
    --skip-name-resolve --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --innodb-buffer-pool-size=64M --innodb-log-file-size=16M --max-connections=400 \
    --binlog-format=ROW --innodb-autoinc-lock-mode=2 "${autoinc[@]}" \
    --wsrep-on=ON --wsrep-provider="$provider" --wsrep-cluster-name=orvex \
    --wsrep-cluster-address="gcomm://$(gcomm_list)" --wsrep-node-name="n$i" \
    --wsrep-node-address="127.0.0.1:$(port_of "$i" 2)" --wsrep-provider-options="$opts" \
    --wsrep-sst-receive-address="127.0.0.1:$(port_of "$i" 4)" --wsrep-sst-method=rsync \
    "$@" >>"$d/stdout" 2>&1 &
  echo $! >"$d/launcher.pid"
}

wait_synced() {  # node, tenths of a second
  local i=$1
  for _ in $(seq 1 "$2"); do
    [ "$(state_of "$i")" = Synced ] && return 0
    kill -0 "$(cat "$(node_dir "$i")/launcher.pid")" 2>/dev/null || break
    sleep 0.1
  done
  echo "galera node $i is not Synced; see $(node_dir "$i")/m.err" >&2
  tail -25 "$(node_dir "$i")/m.err" >&2 || true
  return 1
}

# Starts a node and waits until it is Synced. A joiner whose state transfer failed (its donor
# gave up, or a transfer port was taken meanwhile: they are bound only during a transfer) starts
# again with new transfer ports and an empty data directory, up to three times.
launch_synced() {  # node [extra options]
  local i=$1 d try p taken
  d=$(node_dir "$i")
  for try in 1 2 3; do
    launch "$@"
    wait_synced "$i" 900 && return 0
    stop_node "$i" KILL
    [ "$try" -lt 3 ] && [ "$i" -ne 1 ] || return 1
    echo "galera node $i: starting again (attempt $((try + 1)))" >&2
    taken=$(cat "$dir"/n*/ports)
    p=$(free_port $taken)
    sed -i "3s/.*/$p/" "$d/ports"
    p=$(free_port $taken "$p")
    sed -i "4s/.*/$p/" "$d/ports"
    find "$d/data" -mindepth 1 -delete
  done
}

stop_node() {  # node signal
  local i=$1 sig=${2:-TERM} d pid
  d=$(node_dir "$i")
  [ -f "$d/launcher.pid" ] || return 0
  pid=$(cat "$d/launcher.pid")
  kill -0 "$pid" 2>/dev/null || return 0
  kill -s "$sig" "$pid" 2>/dev/null || true
  for _ in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}

start_all() {
  local n=${1:-3} i taken=() d
  if [ -f "$dir/nodes" ] && alive "$(node_dir 1)/launcher.pid"; then
    echo "a cluster already runs in $dir" >&2
    return 1
  fi
  mkdir -p "$dir"
  echo "$n" >"$dir/nodes"
  for i in $(seq 1 "$n"); do
    d=$(node_dir "$i")
    mkdir -p "$d/data"
    : >"$d/ports"
    for _ in 1 2 3 4; do
      local p
      p=$(free_port "${taken[@]}")
      taken+=("$p")
      echo "$p" >>"$d/ports"
    done
  done
  mariadb-install-db --no-defaults --user="$run_as" --datadir="$(node_dir 1)/data" \
    --auth-root-authentication-method=socket --skip-test-db >"$(node_dir 1)/install.log" 2>&1
  [ "$run_as" = "$(id -un)" ] || chown -R "$run_as:" "$dir"
  launch_synced 1 --wsrep-new-cluster
  db_setup_sql "$db_name" "$db_user" "$db_password" | sql_root 1
  sql_root 1 "$db_name" <"$root/db/schema.sql"
  # One joiner at a time: a donor serves one rsync SST at once.
  for i in $(seq 2 "$n"); do launch_synced "$i"; done
}

case "$cmd" in
  start) start_all "${3:-3}"; "$0" status "$dir" ;;
  stop)
    [ -f "$dir/nodes" ] || exit 0
    for i in $(seq "$(count)" -1 1); do stop_node "$i" TERM; done
    ;;
  status)
    [ -f "$dir/nodes" ] || { echo "no cluster in $dir"; exit 0; }
    for i in $(seq 1 "$(count)"); do
      if alive "$(node_dir "$i")/launcher.pid"; then
        echo "node $i 127.0.0.1:$(port_of "$i" 1) pid $(cat "$(node_dir "$i")/launcher.pid") $(state_of "$i")"
      else
        echo "node $i 127.0.0.1:$(port_of "$i" 1) stopped"
      fi
    done
    ;;
  env)
    addrs=""
    for i in $(seq 1 "$(count)"); do addrs+="${addrs:+,}127.0.0.1:$(port_of "$i" 1)"; done
    echo "export ORVEX_GALERA_ADDRS=$addrs ORVEX_GALERA_DB=$db_name ORVEX_GALERA_USER=$db_user"
    echo "export ORVEX_GALERA_PASSWORD=$db_password"
    ;;
  stop-node) stop_node "${3:?node}" "${4:-TERM}" ;;
  start-node)
    i=${3:?node}
    alive "$(node_dir "$i")/launcher.pid" && exit 0
    launch_synced "$i"
    ;;
  sql) sql_root "${3:?node}" "${4:-$db_name}" ;;
  *) echo "usage: $0 start|stop|status|env|stop-node|start-node|sql DIR ..." >&2; exit 2 ;;
esac
