#!/usr/bin/env bash
# install_layout_test.sh BUILD_DIR SOURCE_DIR
# `cmake --install` into a scratch root, the prefix moved elsewhere, then the installed binary,
# started from a directory outside the source tree against the test MariaDB and Redis, must
# serve the documentation page and its scripts from PREFIX/share/orvex-api/swagger-ui:
#   1. the installed copy wins over $ORVEX_SWAGGER_DIR and over the source tree (each copy
#      carries its own marker, so the bytes served tell which copy was read);
#   2. without an installed copy, $ORVEX_SWAGGER_DIR is read;
#   3. with no copy anywhere (the source tree hidden in a private mount namespace) start-up
#      warns and the scripts are 404.
# Exit 77 (skipped) when the test services are not there.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
if [ -z "${ORVEX_TEST_DB_PORT:-}" ] || [ -z "${ORVEX_TEST_REDIS_PORT:-}" ]; then
  echo "SKIP: no test MariaDB/Redis (run through scripts/test.sh)"
  exit 77
fi

scratch=$(mktemp -d /tmp/orvex-install-XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$scratch/err" ] && sed 's/^/  server: /' "$scratch/err" >&2; exit 1; }

DESTDIR=$scratch/root cmake --install "$build" --prefix /opt/orvex-api >/dev/null
for f in bin/orvex-api bin/orvex-admin share/man/man1/orvex-admin.1.gz share/orvex-api/schema.sql share/orvex-api/openapi.json share/orvex-api/swagger-ui/swagger-ui-bundle.js \
         share/orvex-api/swagger-ui/swagger-ui-standalone-preset.js share/orvex-api/swagger-ui/swagger-ui.css \
         share/orvex-api/prometheus/orvex-api.rules.yml share/orvex-api/grafana/orvex-api.json \
         share/doc/orvex-api/config/prod.yaml share/doc/orvex-api/orvex-api.service; do
  [ -s "$scratch/root/opt/orvex-api/$f" ] || fail "not installed: $f"
done
cmp -s "$src/db/schema.sql" "$scratch/root/opt/orvex-api/share/orvex-api/schema.sql" || fail "schema.sql differs"
version=$(sed -n 's/^project(orvex_api VERSION \([^ )]*\).*/\1/p' "$src/CMakeLists.txt")
grep -q "\"version\": \"$version\"" "$scratch/root/opt/orvex-api/share/orvex-api/openapi.json" ||
  fail "share/orvex-api/openapi.json does not give the project version $version"

# A prefix works wherever it is moved to.
prefix=$scratch/moved/orvex
mkdir -p "$scratch/moved"
mv "$scratch/root/opt/orvex-api" "$prefix"
bundle=$prefix/share/orvex-api/swagger-ui
echo "/* installed copy */" >>"$bundle/swagger-ui-bundle.js"
decoy=$scratch/decoy
cp -r "$bundle" "$decoy"
echo "/* ORVEX_SWAGGER_DIR copy */" >>"$decoy/swagger-ui-bundle.js"

cat >"$scratch/prod.yaml.in" <<YAML
server:
  port: "PORT"
  mode: release
database:
  host: 127.0.0.1
  port: $ORVEX_TEST_DB_PORT
  username: ${ORVEX_TEST_DB_USER:-orvex}
  password: "${ORVEX_TEST_DB_PASSWORD:-}"
  dbname: ${ORVEX_TEST_DB_NAME:-orvex_test}
  charset: utf8mb4
  parseTime: true
  loc: UTC
  maxIdleConns: 2
  maxOpenConns: 4
redis:
  host: 127.0.0.1
  port: $ORVEX_TEST_REDIS_PORT
  password: ""
  db: 0
  poolSize: 2
jwt:
  secret: install-layout-test-secret
  expireHours: 1
rateLimit:
  enabled: false
  requests: 100
  window: 60
cors:
  allowOrigins: [http://localhost:3000]
  allowMethods: [GET]
  allowHeaders: [Content-Type]
YAML

# start [--hide-source] [VAR=value...]: starts the installed binary from $scratch/run with
# only the given environment, on a free port; sets $pid and $port.
start() {
  local wrap=()
  if [ "${1:-}" = "--hide-source" ]; then
    shift
    # A private mount namespace: an empty directory over the source tree's bundle, seen by
    # this server only.
    wrap=(unshare --mount --propagation private
          sh -c 'mount -t tmpfs -o size=1m none "$0" && exec "$@"' "$src/node_modules/swagger-ui-dist")
  fi
  for _ in $(seq 1 20); do
    port=$((20000 + RANDOM % 12000))
    rm -rf "$scratch/run" && mkdir -p "$scratch/run/config"
    sed "s/\"PORT\"/\"$port\"/" "$scratch/prod.yaml.in" >"$scratch/run/config/prod.yaml"
    (cd "$scratch/run" && exec "${wrap[@]}" env -i PATH=/usr/bin:/bin "$@" "$prefix/bin/orvex-api" -env prod) \
      >"$scratch/out" 2>"$scratch/err" &
    pid=$!
    for _ in $(seq 1 200); do
      curl -s -o /dev/null "http://127.0.0.1:$port/health" && return 0
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
    grep -qi "address already in use" "$scratch/err" || fail "the installed server did not start"
  done
  fail "no free port"
}
stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""; }

# get PATH: the body of a 200 answer into $scratch/body, or the status in $status.
get() {
  status=$(curl -s -o "$scratch/body" -w '%{http_code}' "http://127.0.0.1:$port$1")
}
expect_page() {  # the page and what it loads, 200 and not empty
  get /swagger/index.html
  [ "$status" = 200 ] && [ -s "$scratch/body" ] || fail "/swagger/index.html: $status"
  local refs
  refs=$(grep -o '\(src\|href\)="\./[^"]*"' "$scratch/body" | sed 's/.*"\.\/\(.*\)"/\1/')
  [ -n "$refs" ] || fail "index.html loads nothing"
  for r in $refs; do
    get "/swagger/$r"
    [ "$status" = 200 ] && [ -s "$scratch/body" ] || fail "/swagger/$r: $status"
  done
}

# 1. The installed copy, though $ORVEX_SWAGGER_DIR names another and the source tree has one.
start "ORVEX_SWAGGER_DIR=$decoy"
expect_page
get /swagger/swagger-ui-bundle.js
cmp -s "$scratch/body" "$bundle/swagger-ui-bundle.js" || fail "swagger-ui-bundle.js is not the installed copy"
grep -q "bundle (swagger-ui-dist) was not found" "$scratch/err" && fail "warned although the bundle is installed"
stop

# 2. No installed copy: $ORVEX_SWAGGER_DIR.
mv "$bundle" "$bundle.away"
start "ORVEX_SWAGGER_DIR=$decoy"
expect_page
get /swagger/swagger-ui-bundle.js
cmp -s "$scratch/body" "$decoy/swagger-ui-bundle.js" || fail "swagger-ui-bundle.js is not the ORVEX_SWAGGER_DIR copy"
stop

# 3. No copy anywhere: a warning at start-up, the scripts are missing.
if unshare --mount --propagation private true 2>/dev/null; then
  start --hide-source
  grep -q "bundle (swagger-ui-dist) was not found" "$scratch/err" || fail "no start-up warning without a bundle"
  get /swagger/swagger-ui-bundle.js
  [ "$status" = 404 ] || fail "swagger-ui-bundle.js without a bundle: $status"
  stop
else
  echo "note: unshare --mount is not permitted here; the no-bundle case was not run"
fi
echo "install layout: ok"
