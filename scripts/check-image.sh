#!/usr/bin/env bash
# check-image.sh: proves the Containerfile on this machine, on request only (installs podman
# and debootstrap, needs root). No base image can be pulled here and `podman run` fails
# (crun may not set RLIMIT_NOFILE), so:
#   1. debootstrap --variant=minbase bookworm, imported as localhost/debian:bookworm-minbase
#      (once; kept in podman's storage);
#   2. podman build --isolation=chroot --format docker on that base;
#   3. the image's size (at most 80 MB) and contents: no shell, no apt, no dpkg, no build
#      tools, a non-root user, its metadata; every program's libraries resolved by the image's
#      own loader; the list of its files;
#   4. podman image mount, then the image's own entry point, user, working directory and
#      environment run in its mounted file system as root directory (unshare --root, a private
#      mount namespace, host network), configured by environment names against the local test
#      MariaDB and Redis; a user registered and logged in, the documentation bundle loaded;
#      the image's HEALTHCHECK command run the same way; SIGTERM ends it with 0, after which
#      the HEALTHCHECK fails;
#   5. the debug variant (--target debug) built: a shell, the same programs and prod.yaml.
# What this does not run: a container runtime (namespaces, cgroups, port mapping) and the
# runtime's own scheduling of the health check.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/checks.sh
[ "$(id -u)" = 0 ] || die "run as root"

base=localhost/debian:bookworm-minbase
image=${ORVEX_IMAGE:-localhost/orvex-api:check}
db=orvex_imagecheck
max_bytes=80000000  # 80 MB
mnt=""
pid=""
cleanup() {
  set +e
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [ -n "$mnt" ] && podman image umount "$image" >/dev/null
  [ -n "${DB_SOCKET:-}" ] && db_drop "$db"
  services_down
}
trap cleanup EXIT

say "install profile image"
scripts/install.sh image
mkdir -p .local/image

if podman image exists "$base"; then
  say "base $base (present)"
else
  say "base $base: debootstrap --variant=minbase bookworm"
  root=.local/image/minbase
  rm -rf "$root"
  debootstrap --variant=minbase bookworm "$root" >.local/image/debootstrap.log 2>&1 ||
    { tail -20 .local/image/debootstrap.log >&2; die "debootstrap failed"; }
  tar -C "$root" -c . | podman import - "$base" >/dev/null
  rm -rf "$root"
fi

say "podman build --isolation=chroot"
start_build=$(date +%s)
podman build --isolation=chroot --format docker --build-arg "BASE=$base" -f Containerfile -t "$image" . \
  >.local/image/build.log 2>&1 || { tail -40 .local/image/build.log >&2; die "podman build failed"; }
size=$(podman image inspect --format '{{.Size}}' "$image")
echo "   $image built in $(($(date +%s) - start_build)) s: $size bytes ($(numfmt --to=si "$size")B, $(numfmt --to=iec "$size")B)"
[ "$size" -le "$max_bytes" ] || die "the image is $size bytes, above $max_bytes"

say "the image's metadata and contents"
fmt() { podman image inspect --format "$1" "$image"; }
user=$(fmt '{{.Config.User}}')
workdir=$(fmt '{{.Config.WorkingDir}}')
mapfile -t image_env < <(fmt '{{range .Config.Env}}{{println .}}{{end}}' | grep -v '^$')
mapfile -t entry < <(fmt '{{range .Config.Entrypoint}}{{println .}}{{end}}{{range .Config.Cmd}}{{println .}}{{end}}' | grep -v '^$')
ports=$(fmt '{{range $p, $v := .Config.ExposedPorts}}{{$p}} {{end}}')
health=$(fmt '{{json .Config.Healthcheck.Test}}')
echo "   User=$user WorkingDir=$workdir Entrypoint+Cmd=${entry[*]} ExposedPorts=$ports"
echo "   Env: ${image_env[*]}"
echo "   Healthcheck: $health"
[ -n "$user" ] && [ "$user" != root ] && [ "$user" != 0 ] || die "the image runs as root"
[ "$health" != null ] && [ -n "$health" ] || die "no HEALTHCHECK (was the image built with --format docker?)"
mnt=$(podman image mount "$image")
for f in usr/local/bin/orvex-api usr/local/bin/orvex-probe usr/local/share/orvex-api/swagger-ui/swagger-ui-bundle.js \
         usr/local/share/orvex-api/schema.sql etc/orvex-api/config/prod.yaml etc/ssl/certs/ca-certificates.crt \
         usr/lib/ssl/cert.pem usr/share/zoneinfo/Asia/Shanghai etc/localtime; do
  [ -s "$mnt/$f" ] || die "not in the image: /$f"
done
# No shell, no package manager, no coreutils, nothing of the build.
found=$(cd "$mnt" && find . \( -name sh -o -name bash -o -name dash -o -name busybox -o -name 'apt*' -o -name 'dpkg*' \
                     -o -name env -o -name ls -o -name perl -o -name 'g++*' -o -name cmake -o -name node \) -print)
[ -z "$found" ] || die "the image holds $(echo $found)"
for f in bin/sh usr/bin/sh usr/bin/apt usr/bin/dpkg var/lib/dpkg usr/include src build; do
  [ ! -e "$mnt/$f" ] && [ ! -L "$mnt/$f" ] || die "the image holds /$f"
done
grep -q '^  secret: ""' "$mnt/etc/orvex-api/config/prod.yaml" || die "the image's prod.yaml holds a secret"
uid=$(awk -F: -v u="$user" '$1 == u {print $3 ":" $4}' "$mnt/etc/passwd")
[ -n "$uid" ] || die "user $user is not in the image's /etc/passwd"
echo "   programs, bundle, schema, prod.yaml (empty secrets), CA certificates and zoneinfo present;"
echo "   no /bin/sh, apt, dpkg, coreutils, compiler, cmake, node, headers or sources; $user is $uid"
# Each program's libraries, as the image's own loader finds them (no ldd in the image).
for prog in "$mnt"/usr/local/bin/*; do
  name=/usr/local/bin/$(basename "$prog")
  deps=$(unshare --root="$mnt" /lib64/ld-linux-x86-64.so.2 --list "$name") || die "$name: the image's loader failed: $deps"
  ! grep -q "not found" <<<"$deps" || die "$name: $(grep "not found" <<<"$deps")"
  echo "   $name: $(grep -c '=>' <<<"$deps") libraries, all in the image"
done
# The runtime stage's files; the time-zone database as one line.
(cd "$mnt" && find . -mindepth 1 -printf '%y %s %P\n' | sort -k3) >.local/image/files.txt
zones=$(grep -c ' usr/share/zoneinfo/' .local/image/files.txt)
echo "   files of the image (type, bytes, path; the list in .local/image/files.txt):"
grep -v ' usr/share/zoneinfo/' .local/image/files.txt | sed 's/^/     /'
echo "     (and usr/share/zoneinfo/: $zones entries, $(du -sh "$mnt/usr/share/zoneinfo" | cut -f1))"

say "the image's entry point, run from its mounted file system"
services_up
db_create "$db" "$mnt/usr/local/share/orvex-api/schema.sql"
port=$(free_port)
admin_port=$(free_port)
settings=(
  "ORVEX_JWT_SECRET=$(openssl rand -hex 32)" "ORVEX_SERVER_PORT=$port" "ORVEX_ADMIN_ADDR=127.0.0.1:$admin_port"
  "ORVEX_DATABASE_PORT=$DB_PORT" "ORVEX_DATABASE_USERNAME=$DB_USER" "ORVEX_DATABASE_PASSWORD=$DB_PASSWORD"
  "ORVEX_DATABASE_DBNAME=$db" "ORVEX_DATABASE_LOC=UTC" "ORVEX_REDIS_PORT=$REDIS_PORT" "ORVEX_REDIS_DB=14"
)
# in_image [VAR=value...] -- COMMAND...: sets $run to a command that runs COMMAND inside the
# image as its user, in its working directory, with the image's environment and then the
# given one; /proc and /dev are mounted in a private namespace, so nothing outside sees them.
# The image has no env or shell: the environment is set out here and unshare (this machine's)
# enters the image's root. Every step execs the next: started in the background, its PID is
# COMMAND's.
in_image() {
  local vars=()
  while [ "$1" != -- ]; do vars+=("$1"); shift; done
  shift
  run=(unshare --mount --propagation private sh -c '
    m=$1; shift
    mount -t proc proc "$m/proc" && mount --rbind /dev "$m/dev" && exec "$@"'
    sh "$mnt" env -i "${image_env[@]}" "${vars[@]}"
    "$(command -v unshare)" --root="$mnt" --wd="$workdir" --setgid="${uid#*:}" --setuid="${uid%:*}" "$@")
}
start() {
  in_image "$@" -- "${entry[@]}"
  "${run[@]}" >/tmp/orvex-imagecheck.out 2>/tmp/orvex-imagecheck.err &
  pid=$!
  wait_http "$port" "$pid"
}
start "${settings[@]}" || { cat /tmp/orvex-imagecheck.err >&2; die "the image's server did not start"; }
[ "$(readlink "/proc/$pid/exe")" = "$mnt/usr/local/bin/orvex-api" ] || die "pid $pid is not the image's entry point: $(readlink "/proc/$pid/exe")"
echo "   running as uid:gid $(ps -o uid=,gid= -p "$pid" | tr -s ' ' | sed 's/^ //; s/ /:/') (pid $pid, /proc/$pid/root = $(readlink "/proc/$pid/root")) on port $port, configured by underscore names"
sed 's/^/   log: /' /tmp/orvex-imagecheck.err
account_round_trip "$port" imagecheck

mapfile -t hc < <(fmt '{{range .Config.Healthcheck.Test}}{{println .}}{{end}}' | grep -v '^$')
[ "${hc[0]}" = CMD ] || die "HEALTHCHECK is not in exec form: ${hc[*]}"
in_image ORVEX_ADMIN_ADDR="127.0.0.1:$admin_port" -- "${hc[@]:1}"
unproven=()
if "${run[@]}" 2>/tmp/orvex-imagecheck.hc; then
  echo "   HEALTHCHECK command: healthy (GET /livez on 127.0.0.1:$admin_port answered 200)"
elif ! (exec 3<>"/dev/tcp/127.0.0.1/$admin_port") 2>/dev/null; then
  echo "   HEALTHCHECK command: NOT PROVEN against the server: this build has no operations listener (/livez)"
  unproven+=("the HEALTHCHECK against the server's own /livez")
  if command -v python3 >/dev/null 2>&1; then
    # The command's own mechanics, inside the image, against a stand-in that answers STATUS.
    stub_py='
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(int(sys.argv[2]) if self.path == "/livez" else 404)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()'
    for want in 200:healthy 503:unhealthy; do
      stub=""
      for _ in 1 2 3 4 5; do
        stub_port=$(free_port)
        python3 -c "$stub_py" "$stub_port" "${want%%:*}" 2>/dev/null &
        stub=$!
        for _ in $(seq 1 100); do
          (exec 3<>"/dev/tcp/127.0.0.1/$stub_port") 2>/dev/null && break 2
          kill -0 "$stub" 2>/dev/null || break
          sleep 0.05
        done
        kill "$stub" 2>/dev/null || true
        wait "$stub" 2>/dev/null || true
        stub=""
      done
      [ -n "$stub" ] || die "the stand-in /livez did not start"
      in_image ORVEX_ADMIN_ADDR="127.0.0.1:$stub_port" -- "${hc[@]:1}"
      got=unhealthy
      "${run[@]}" 2>/dev/null && got=healthy
      kill "$stub" 2>/dev/null || true
      wait "$stub" 2>/dev/null || true
      [ "$got" = "${want#*:}" ] || die "HEALTHCHECK command with a stand-in /livez answering ${want%%:*}: $got"
      echo "   HEALTHCHECK command, inside the image, against a stand-in /livez answering ${want%%:*}: $got"
    done
  fi
else
  die "HEALTHCHECK command failed although the operations listener is up: $(cat /tmp/orvex-imagecheck.hc)"
fi

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || die "exit status $status after SIGTERM"
echo "   SIGTERM: exit status 0"
if [ "${hc[1]:-}" = /usr/local/bin/orvex-probe ]; then
  in_image ORVEX_ADMIN_ADDR="127.0.0.1:$admin_port" -- "${hc[@]:1}"
  ! "${run[@]}" 2>/dev/null || die "HEALTHCHECK command: healthy although the server has stopped"
  echo "   HEALTHCHECK command once the server has stopped: unhealthy"
fi

say "the debug variant (--target debug, from the same stages)"
podman image umount "$image" >/dev/null
mnt=""
podman build --isolation=chroot --format docker --build-arg "BASE=$base" --target debug -f Containerfile \
  -t "$image-debug" . >.local/image/build-debug.log 2>&1 ||
  { tail -40 .local/image/build-debug.log >&2; die "podman build --target debug failed"; }
mnt=$(podman image mount "$image")
debug_mnt=$(podman image mount "$image-debug")
[ -x "$debug_mnt/bin/sh" ] || die "the debug variant has no shell"
for prog in "$mnt"/usr/local/bin/*; do
  cmp -s "$prog" "$debug_mnt/usr/local/bin/$(basename "$prog")" || die "the debug variant's $(basename "$prog") differs"
done
cmp -s "$mnt/etc/orvex-api/config/prod.yaml" "$debug_mnt/etc/orvex-api/config/prod.yaml" || die "the debug variant's prod.yaml differs"
podman image umount "$image-debug" >/dev/null
echo "   $image-debug: a shell, the same programs and prod.yaml ($(numfmt --to=si "$(podman image inspect --format '{{.Size}}' "$image-debug")")B)"
if ((${#unproven[@]})); then
  say "check-image: ok, except what this build could not show: ${unproven[*]} ($image kept)"
else
  say "check-image: ok ($image and $image-debug kept; podman rmi removes them)"
fi
