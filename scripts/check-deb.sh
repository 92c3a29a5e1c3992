#!/usr/bin/env bash
# check-deb.sh: proves the Debian package on this machine. Installs system-wide, so it runs
# on request only (never from the test command); needs root and no orvex-api package
# installed. Steps: build the package, lintian (no errors), dpkg -i, the installed server
# started the way its unit says (user, working directory, environment file, command) against
# the local test MariaDB and Redis after orvex-admin made the administrator, a user registered
# and logged in, the administrator's user list, then dpkg -r (the
# conffiles stay) and dpkg --purge (they go). The machine is left as it was found.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/checks.sh
[ "$(id -u)" = 0 ] || die "run as root"
if dpkg-query -W -f='${db:Status-Abbrev}' orvex-api 2>/dev/null | grep -q '^[ir]'; then
  die "orvex-api is already installed; dpkg --purge orvex-api first"
fi

db=orvex_debcheck
had_user=0
getent passwd orvex >/dev/null && had_user=1
pid=""
cleanup() {
  set +e
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  dpkg-query -W orvex-api >/dev/null 2>&1 && dpkg --purge orvex-api >/dev/null
  [ "$had_user" = 0 ] && getent passwd orvex >/dev/null && deluser --system orvex >/dev/null 2>&1
  [ -n "${DB_SOCKET:-}" ] && db_drop "$db"
  services_down
}
trap cleanup EXIT

say "install profile deb, build the package"
scripts/install.sh deb
deb=$(scripts/package-deb.sh)
echo "   $deb"
dpkg-deb -f "$deb" Depends | sed 's/^/   Depends: /'

say "lintian"
lintian --fail-on error --display-info "$deb" 2>&1 | grep -v "running with root privileges" | sed 's/^/   /' || true
lintian --fail-on error "$deb" >/dev/null 2>&1 || die "lintian reports errors"
echo "   no errors"

say "dpkg -i"
dpkg -i "$deb" >/dev/null
getent passwd orvex | grep -q ':/usr/sbin/nologin$' || die "no system user orvex with a nologin shell"
[ "$(id -u orvex)" -lt 1000 ] || die "orvex is not a system user"
echo "   user: $(getent passwd orvex)"
dpkg-query -W -f='${Conffiles}\n' orvex-api | grep -q '/etc/orvex-api/config/prod.yaml' || die "prod.yaml is not a conffile"
grep -q '^  secret: ""' /etc/orvex-api/config/prod.yaml || die "the shipped prod.yaml holds a JWT secret"
[ "$(stat -c '%a %U %G' /etc/orvex-api/env)" = "640 root orvex" ] || die "/etc/orvex-api/env: $(stat -c '%a %U %G' /etc/orvex-api/env)"
unit=/lib/systemd/system/orvex-api.service
[ -f "$unit" ] || die "no unit"
if ls /etc/systemd/system/*.wants/orvex-api.service >/dev/null 2>&1; then die "the unit was enabled"; fi
echo "   conffile /etc/orvex-api/config/prod.yaml (empty secrets), /etc/orvex-api/env 0640 root:orvex, unit installed, not enabled"
[ -s /usr/share/orvex-api/swagger-ui/swagger-ui-bundle.js ] && [ -s /usr/share/orvex-api/schema.sql ] || die "share files missing"
[ -x /usr/bin/orvex-admin ] && [ -s /usr/share/man/man1/orvex-admin.1.gz ] || die "orvex-admin or its manual page missing"
[ -s /usr/share/orvex-api/prometheus/orvex-api.rules.yml ] && [ -s /usr/share/orvex-api/grafana/orvex-api.json ] ||
  die "the alerting rules or the dashboard are missing"

say "the installed server, started as the unit says"
services_up
db_create "$db" /usr/share/orvex-api/schema.sql   # the schema as installed
user=$(sed -n 's/^User=//p' "$unit")
workdir=$(sed -n 's/^WorkingDirectory=//p' "$unit")
envfile=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
read -r -a command <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
port=$(free_port)
# The operator's step: secrets and local settings in the environment file.
cat >>"$envfile" <<ENV
ORVEX_JWT_SECRET=$(openssl rand -hex 32)
ORVEX_SERVER_PORT=$port
ORVEX_ADMIN_ADDR=127.0.0.1:$(free_port)
ORVEX_DATABASE_PORT=$DB_PORT
ORVEX_DATABASE_USERNAME=$DB_USER
ORVEX_DATABASE_PASSWORD=$DB_PASSWORD
ORVEX_DATABASE_DBNAME=$db
ORVEX_DATABASE_LOC=UTC
ORVEX_REDIS_PORT=$REDIS_PORT
ORVEX_REDIS_DB=13
ENV
mapfile -t assignments < <(grep -E '^[A-Za-z_][A-Za-z0-9_]*=' "$envfile")
echo "   User=$user WorkingDirectory=$workdir EnvironmentFile=$envfile (${#assignments[@]} settings) ExecStart=${command[*]}"

say "the administrator, made with the installed orvex-admin before the server starts (README, first steps)"
admin_out=$(cd "$workdir" && printf 'debcheck-admin-pass\n' | (set -a; . "$envfile"; exec orvex-admin -env prod bootstrap admin)) ||
  die "orvex-admin bootstrap failed"
[ "$admin_out" = "已创建管理员账号: admin (ID 1)" ] || die "orvex-admin bootstrap: $admin_out"
echo "   $admin_out"

# as_unit [--strace FILE] VAR=value...: the unit's command as its user, from its working
# directory, with only the given environment.
as_unit() {
  local trace=()
  [ "$1" = --strace ] && { trace=(strace -f -qq -o "$2"); shift 2; }
  cd "$workdir" && exec "${trace[@]}" setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@" "${command[@]}"
}
start() {  # assignments...
  used_env=("$@")
  (as_unit "$@") >/tmp/orvex-debcheck.out 2>/tmp/orvex-debcheck.err &
  pid=$!
  wait_http "$port" "$pid"
}
start "${assignments[@]}" || { cat /tmp/orvex-debcheck.err >&2; die "the installed server did not start"; }
echo "   running as $(ps -o user= -p "$pid") (pid $pid) on port $port, configured by the environment file's underscore names"
sed 's/^/   log: /' /tmp/orvex-debcheck.err
account_round_trip "$port" debcheck
body=$(curl -s -X POST "http://127.0.0.1:$port/api/auth/login" -d '{"name":"admin","password":"debcheck-admin-pass"}')
token=$(echo "$body" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || die "admin login: $body"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/admin/users" -H "Authorization: Bearer $token")" = 200 ] ||
  die "the bootstrapped administrator can't list the users"
echo "   admin (made by orvex-admin) lists the users"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || die "exit status $status after SIGTERM"
echo "   SIGTERM: exit status 0"

say "the server's system calls against the unit's SystemCallFilter"
# systemd can't run here, so the filter itself is not applied: the calls that the server makes
# from start to exit (under strace, through a second account round trip) are compared with
# the set the unit allows.
expand() {  # groups and names -> names
  local x
  for x in "$@"; do
    if [[ $x == @* ]]; then
      expand $(systemd-analyze syscall-filter --no-pager "$x" | sed -n 's/^ \{1,\}\([@a-z0-9_-]\{1,\}\)$/\1/p')
    else
      echo "$x"
    fi
  done
}
mapfile -t allow_groups < <(sed -n 's/^SystemCallFilter=\([^~].*\)/\1/p' "$unit" | tr ' ' '\n')
mapfile -t deny_groups < <(sed -n 's/^SystemCallFilter=~\(.*\)/\1/p' "$unit" | tr ' ' '\n')
allowed=$(expand "${allow_groups[@]}" | sort -u)
denied=$(expand "${deny_groups[@]}" | sort -u)
trace=$(mktemp /tmp/orvex-debcheck-trace-XXXXXX)
(as_unit --strace "$trace" "${used_env[@]}") >/dev/null 2>&1 &
tracer=$!
wait_http "$port" "$tracer" || die "the server did not start under strace"
account_round_trip "$port" debcheck2 >/dev/null
server=$(cat /proc/"$tracer"/task/*/children | tr ' ' '\n' | grep -m1 .)
[ "$(readlink "/proc/$server/exe")" = /usr/bin/orvex-api ] || die "no server under strace"
kill -TERM "$server"
wait "$tracer" || die "exit status $? under strace"
used=$(sed -n '\|^[0-9]* *execve("/usr/bin/orvex-api"|,$p' "$trace" |
       sed -n 's/^[0-9]\{1,\} \{1,\}\([a-z0-9_]\{1,\}\)(.*/\1/p' | sort -u)
rm -f "$trace"
[ -n "$used" ] || die "strace recorded no system call of the server"
outside=$(comm -23 <(echo "$used") <(comm -23 <(echo "$allowed") <(echo "$denied")))
[ -z "$outside" ] || die "system calls outside SystemCallFilter: $(echo $outside)"
echo "   $(echo "$used" | wc -l) distinct system calls from start to exit, all inside ${allow_groups[*]} minus ${deny_groups[*]}"

say "dpkg -r keeps the conffiles, --purge removes them"
echo "# changed by check-deb.sh" >>/etc/orvex-api/config/prod.yaml
dpkg -r orvex-api >/dev/null
[ ! -e /usr/bin/orvex-api ] || die "the binary stayed after dpkg -r"
[ "$(dpkg-query -W -f='${db:Status-Abbrev}' orvex-api)" = "rc " ] || die "not in state config-files after dpkg -r"
grep -q "changed by check-deb.sh" /etc/orvex-api/config/prod.yaml || die "dpkg -r did not keep the edited prod.yaml"
[ -f /etc/orvex-api/env ] || die "dpkg -r removed the environment file"
echo "   after dpkg -r: state rc, the edited prod.yaml and the env file kept, /usr/bin/orvex-api gone"
dpkg --purge orvex-api >/dev/null
[ ! -e /etc/orvex-api ] || die "/etc/orvex-api stayed after --purge: $(ls -R /etc/orvex-api)"
! dpkg-query -W orvex-api >/dev/null 2>&1 || die "still known to dpkg after --purge"
echo "   after dpkg --purge: /etc/orvex-api gone, package unknown"
say "check-deb: ok"
