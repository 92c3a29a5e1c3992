# shellcheck shell=bash
# Ports and processes on loopback, shared by scripts/ and bench/ (sourced, not run).
# Every server a script starts is recorded by PID and stopped by that PID.

# listening PORT: something accepts connections on 127.0.0.1:PORT.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port_free() { ! listening "$1"; }

# free_port [FROM [SPAN]]: a loopback port in [FROM, FROM+SPAN) nobody listens on (default
# 20000-31999: below 32768, under the kernel's ephemeral range).
free_port() {
  local from=${1:-20000} span=${2:-12000} p
  for _ in $(seq 1 500); do
    p=$((from + RANDOM % span))
    port_free "$p" && { echo "$p"; return 0; }
  done
  echo "no free port in $from-$((from + span - 1))" >&2
  return 1
}

# alive PIDFILE: the process the file names is running.
alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }
pid_alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }

# wait_exit PID TENTHS: until PID is gone (status 0), or TENTHS tenths of a second (status 1).
wait_exit() {
  for _ in $(seq 1 "$2"); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}

# stop_pid PID [SIGNAL]: SIGNAL (TERM), up to 10 s for the exit, then SIGKILL.
stop_pid() {
  local pid=${1:-} sig=${2:-TERM}
  pid_alive "$pid" || return 0
  kill -"$sig" "$pid" 2>/dev/null || true
  for _ in $(seq 1 200); do
    pid_alive "$pid" || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
# stop_pidfile PIDFILE: stop_pid on the process the file names, if it runs.
stop_pidfile() { alive "$1" || return 0; stop_pid "$(cat "$1")"; }
