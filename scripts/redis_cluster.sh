#!/usr/bin/env bash
# redis_cluster.sh start DIR [NODE_TIMEOUT_MS] | stop DIR | status DIR
# A local Redis Cluster on loopback: 6 nodes, 3 masters with one replica each, data and logs under
# DIR/<port>/. Free ports are picked below the ephemeral range (each with its bus port, +10000)
# and written to DIR/ports,
# one a line. `start` returns once every slot is served, every node knows all six and every
# replica's link is up. Nodes are stopped by their PID files; a node a test killed is skipped.
# A master that fails leaves only its own slots unserved (cluster-require-full-coverage no).
set -euo pipefail
cmd=${1:?start|stop|status}
dir=${2:?directory}
timeout_ms=${3:-2000}
nodes=6

source "$(dirname "$0")/lib/proc.sh"

pick_ports() {
  local ports=() p
  while ((${#ports[@]} < nodes)); do
    p=$((10000 + RANDOM % 12000))
    listening "$p" || listening $((p + 10000)) || [[ " ${ports[*]} " == *" $p "* ]] || ports+=("$p")
  done
  printf '%s\n' "${ports[@]}"
}

cli() { redis-cli -h 127.0.0.1 -p "$1" "${@:2}"; }

wait_for() {  # seconds, then a command that must succeed
  local limit=$1
  shift
  for _ in $(seq 1 $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

settled() {
  local p info
  for p in $(cat "$dir/ports"); do
    info=$(cli "$p" cluster info 2>/dev/null) || return 1
    [[ $info == *"cluster_state:ok"* && $info == *"cluster_slots_ok:16384"* && $info == *"cluster_known_nodes:$nodes"* ]] || return 1
    info=$(cli "$p" info replication 2>/dev/null) || return 1
    [[ $info == *"role:master"* || $info == *"master_link_status:up"* ]] || return 1
  done
}

stop_all() {  # all at once: each takes a second or two to exit
  local pf pid pids=()
  for pf in "$dir"/*/redis.pid; do
    [ -f "$pf" ] || continue
    pid=$(cat "$pf")
    kill "$pid" 2>/dev/null && pids+=("$pid")
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  done
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    pick_ports >"$dir/ports"
    addrs=()
    for p in $(cat "$dir/ports"); do
      mkdir -p "$dir/$p"
      redis-server --port "$p" --bind 127.0.0.1 --dir "$dir/$p" --save '' --appendonly no \
        --cluster-enabled yes --cluster-config-file nodes.conf --cluster-node-timeout "$timeout_ms" \
        --cluster-require-full-coverage no --shutdown-timeout 0 --daemonize yes --pidfile "$dir/$p/redis.pid" \
        --logfile "$dir/$p/redis.log"
      addrs+=("127.0.0.1:$p")
    done
    for p in $(cat "$dir/ports"); do
      wait_for 10 cli "$p" ping >/dev/null 2>&1 || {
        echo "redis node $p did not start:" >&2; tail -5 "$dir/$p/redis.log" >&2; stop_all; exit 1; }
    done
    if ! redis-cli --cluster create "${addrs[@]}" --cluster-replicas 1 --cluster-yes >"$dir/create.log" 2>&1; then
      echo "redis-cli --cluster create failed; see $dir/create.log" >&2
      stop_all
      exit 1
    fi
    wait_for 60 settled || { echo "redis cluster did not settle" >&2; stop_all; exit 1; }
    echo "redis cluster on ports $(tr '\n' ' ' <"$dir/ports")"
    ;;
  stop) stop_all ;;
  status)
    for pf in "$dir"/*/redis.pid; do
      [ -f "$pf" ] || continue
      kill -0 "$(cat "$pf")" 2>/dev/null && echo "$(basename "$(dirname "$pf")") running" || echo "$(basename "$(dirname "$pf")") stopped"
    done
    ;;
  *) echo "usage: $0 start|stop|status DIR [NODE_TIMEOUT_MS]" >&2; exit 2 ;;
esac
