#!/usr/bin/env bash
# first_start_test.sh BUILD_DIR SOURCE_DIR
# The README's "First steps after installing" on an installed tree, against the test MariaDB
# and Redis: the shipped prod.yaml unchanged in an /etc/orvex-api of its own, the settings in
# its environment file, the schema from the installed copy into an empty database, then the
# bootstrap command exactly as the README writes it (only the directory moved) with the
# password on standard input, the server started as the unit does, and the administrator
# logging in and listing the users. A second bootstrap must refuse, and the account that
# registers after the start is not the administrator.
# Exit 77 (skipped) when the test services are not there.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
if [ -z "${ORVEX_TEST_DB_PORT:-}" ] || [ -z "${ORVEX_TEST_REDIS_PORT:-}" ] || [ -z "${ORVEX_TEST_DB_SOCKET:-}" ]; then
  echo "SKIP: no test MariaDB/Redis (run through scripts/test.sh)"
  exit 77
fi

scratch=$(mktemp -d /tmp/orvex-first-start-XXXXXX)
db=orvex_t_first_start_$$
pid=""
db_root() { mariadb --no-defaults --socket="$ORVEX_TEST_DB_SOCKET" -uroot "$@"; }
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  db_root -e "DROP DATABASE IF EXISTS \`$db\`" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$scratch/err" ] && sed 's/^/  server: /' "$scratch/err" >&2; exit 1; }
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  fail "no free port"
}

DESTDIR=$scratch/root cmake --install "$build" --prefix /usr >/dev/null
prefix=$scratch/root/usr
etc=$scratch/etc/orvex-api
mkdir -p "$etc/config"
cp "$prefix/share/doc/orvex-api/config/prod.yaml" "$etc/config/prod.yaml"

# Step 2: an empty table from the installed schema.
db_root -e "CREATE DATABASE \`$db\` CHARACTER SET utf8mb4"
db_root "$db" <"$prefix/share/orvex-api/schema.sql"
[ "$(db_root -N "$db" -e 'SELECT count(*) FROM `user`')" = 0 ] || fail "the table is not empty"

# Step 3: the environment file; here it also moves the servers and ports prod.yaml names to the
# test ones (step 1's "elsewhere").
port=$(free_port)
cat >"$etc/env" <<ENV
# as the package's template: NAME=value lines
ORVEX_JWT_SECRET=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
ORVEX_DATABASE_PORT=$ORVEX_TEST_DB_PORT
ORVEX_DATABASE_USERNAME=${ORVEX_TEST_DB_USER:-orvex}
ORVEX_DATABASE_PASSWORD=${ORVEX_TEST_DB_PASSWORD:-}
ORVEX_DATABASE_DBNAME=$db
ORVEX_REDIS_PORT=$ORVEX_TEST_REDIS_PORT
ORVEX_SERVER_PORT=$port
ORVEX_SERVER_HOST=127.0.0.1
ORVEX_ADMIN_ADDR=127.0.0.1:$(free_port)
ENV

# Step 4, the README's own line.
step=$(grep -E '^ +cd /etc/orvex-api && .*orvex-admin .*bootstrap admin' "$src/README.md" | sed 's/^ *//') ||
  fail "the README has no bootstrap step"
step=${step//\/etc\/orvex-api/$etc}
bootstrap() {  # runs the step with PASSWORD on standard input; output in $out, status in $status
  status=0
  out=$(printf '%s\n' "$1" | env -i PATH="$prefix/bin:/usr/bin:/bin" bash -c "$step" 2>"$scratch/admin.err") || status=$?
}
bootstrap "first-start-pass"
[ "$status" = 0 ] || fail "bootstrap: status $status: $(cat "$scratch/admin.err")"
[ "$out" = "已创建管理员账号: admin (ID 1)" ] || fail "bootstrap printed: $out"
grep -q "first-start-pass" "$scratch/admin.err" && fail "the password was shown"
bootstrap "second-pass"
[ "$status" = 1 ] || fail "a second bootstrap: status $status"
grep -q "ID 为 1 的账号已存在" "$scratch/admin.err" || fail "a second bootstrap: $(cat "$scratch/admin.err")"

# Step 5: the server as the unit starts it (working directory, environment file, -env prod).
mapfile -t assignments < <(grep -E '^[A-Za-z_][A-Za-z0-9_]*=' "$etc/env")
(cd "$etc" && exec env -i PATH=/usr/bin:/bin "${assignments[@]}" "$prefix/bin/orvex-api" -env prod) \
  >"$scratch/out" 2>"$scratch/err" &
pid=$!
for _ in $(seq 1 200); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/health")" = 200 ] && break
  kill -0 "$pid" 2>/dev/null || fail "the server did not start"
  sleep 0.05
done

login=$(curl -s -X POST "http://127.0.0.1:$port/api/auth/login" -d '{"name":"admin","password":"first-start-pass"}')
token=$(echo "$login" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || fail "admin login: $login"
echo "$login" | grep -q '"id":1,' || fail "admin login is not account 1: $login"
list=$(curl -s -w ' %{http_code}' "http://127.0.0.1:$port/api/admin/users" -H "Authorization: Bearer $token")
[ "${list##* }" = 200 ] || fail "admin list: $list"
echo "$list" | grep -q '"total":1' || fail "admin list: $list"

reg=$(curl -s -X POST "http://127.0.0.1:$port/api/auth/register" -d '{"name":"first-comer","password":"secret1"}')
echo "$reg" | grep -q '"id":2,' || fail "a later registration: $reg"
other=$(echo "$reg" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/admin/users" -H "Authorization: Bearer $other")" = 403 ] ||
  fail "a later registration has the administrator's rights"
echo "first start: ok"
