# Shared by check-deb.sh and check-image.sh (sourced): the local test services, a scratch
# database, and the account round trip through a running server. Ports and processes: proc.sh.
source "$(dirname "${BASH_SOURCE[0]}")/proc.sh"

say() { echo "== $*"; }
die() { echo "FAIL: $*" >&2; exit 1; }

# Starts the test profile's MariaDB and Redis unless they run; sets DB_PORT, DB_USER,
# DB_PASSWORD, DB_SOCKET, REDIS_PORT and STARTED_SERVICES (1 when this run started them).
services_up() {
  STARTED_SERVICES=0
  if scripts/services.sh status test | grep -q "mariadb stopped\|redis stopped"; then
    scripts/services.sh start test >/dev/null
    STARTED_SERVICES=1
  fi
  eval "$(scripts/services.sh env test)"
  DB_PORT=$ORVEX_TEST_DB_PORT DB_USER=$ORVEX_TEST_DB_USER DB_PASSWORD=$ORVEX_TEST_DB_PASSWORD
  DB_SOCKET=$ORVEX_TEST_DB_SOCKET REDIS_PORT=$ORVEX_TEST_REDIS_PORT
}
services_down() {
  [ "${STARTED_SERVICES:-0}" = 1 ] && scripts/services.sh stop test || true
}

db_root() { mariadb --no-defaults --socket="$DB_SOCKET" -uroot "$@"; }
# db_create NAME SCHEMA_FILE: a fresh database with the schema applied.
db_create() {
  db_root -e "DROP DATABASE IF EXISTS \`$1\`; CREATE DATABASE \`$1\` CHARACTER SET utf8mb4;"
  db_root "$1" <"$2"
}
db_drop() { db_root -e "DROP DATABASE IF EXISTS \`$1\`;" 2>/dev/null || true; }

# wait_http PORT PID: until /health answers 200, or the process is gone (status 1).
wait_http() {
  for _ in $(seq 1 200); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/health")" = 200 ] && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# account_round_trip PORT NAME: registers NAME, logs in, reads the profile with the token and
# loads the documentation page's main script.
account_round_trip() {
  local port=$1 name=$2 body token
  body=$(curl -s -X POST "http://127.0.0.1:$port/api/auth/register" -d "{\"name\":\"$name\",\"password\":\"$name-pass\"}")
  echo "$body" | grep -q '"code":200' || die "register: $body"
  echo "   register: $(echo "$body" | sed 's/"token":"[^"]*"/"token":"…"/')"
  body=$(curl -s -X POST "http://127.0.0.1:$port/api/auth/login" -d "{\"name\":\"$name\",\"password\":\"$name-pass\"}")
  token=$(echo "$body" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
  [ -n "$token" ] || die "login: $body"
  echo "   login: a token of ${#token} characters"
  body=$(curl -s "http://127.0.0.1:$port/api/user/profile" -H "Authorization: Bearer $token")
  echo "$body" | grep -q "\"name\":\"$name\"" || die "profile: $body"
  echo "   profile: $body"
  local size
  size=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$port/swagger/swagger-ui-bundle.js")
  [ "${size%% *}" = 200 ] && [ "${size#* }" -gt 0 ] || die "/swagger/swagger-ui-bundle.js: $size"
  echo "   /swagger/swagger-ui-bundle.js: $size bytes"
}
