#!/usr/bin/env bash
# image-rootfs.sh INSTALL_ROOT ROOTFS: the container image's runtime file system, assembled in
# the build stage (the Containerfile copies ROOTFS into an empty image). INSTALL_ROOT is
# `DESTDIR=INSTALL_ROOT cmake --install` with the prefix /usr/local. ROOTFS gets only what the
# server loads when it runs:
#   every program of INSTALL_ROOT/usr/local/bin, and the documentation page's files and the
#   schema of share/orvex-api;
#   the shared libraries those programs and MariaDB Connector/C's authentication plugins link,
#   as ldd resolves them here (the same packages the base would install), and the loader;
#   the CA certificates (with OpenSSL's default paths to them), the time-zone database and
#   /etc/localtime (UTC);
#   /etc/passwd and /etc/group holding the user orvex (999:999) alone;
#   empty /proc, /dev and /sys for the runtime to mount over.
# No shell, no package manager, no other program.
set -euo pipefail
in=$1
out=$2
prefix=/usr/local
rm -rf "$out"
mkdir -p "$out"

mkdir -p "$out$prefix/bin" "$out$prefix/share/orvex-api"
cp -a "$in$prefix/bin/." "$out$prefix/bin/"
cp -a "$in$prefix/share/orvex-api/swagger-ui" "$in$prefix/share/orvex-api/schema.sql" "$out$prefix/share/orvex-api/"

# /lib and /lib64 are links into /usr here (merged /usr), and the programs name their loader by
# /lib64/...: the same links, and every library under its real directory with the name ldd gave.
for d in lib lib64; do
  [ -L "/$d" ] && cp -P "/$d" "$out/$d"
done
plugins=$(find /usr/lib -path '*/libmariadb3/plugin' -type d | head -1)
copy_lib() {
  local dir
  dir=$(realpath "$(dirname "$1")")
  mkdir -p "$out$dir"
  [ -e "$out$dir/$(basename "$1")" ] || cp -L "$1" "$out$dir/$(basename "$1")"
}
objects=("$out$prefix"/bin/*)
if [ -n "$plugins" ]; then
  mkdir -p "$out$plugins"
  cp -a "$plugins/." "$out$plugins/"
  objects+=("$plugins"/*.so)
fi
for f in "${objects[@]}"; do
  # "libx.so.1 => /lib/.../libx.so.1 (0x...)", "/lib64/ld-linux-x86-64.so.2 (0x...)"; a
  # "not found" stops the build.
  deps=$(ldd "$f")
  if grep -q 'not found' <<<"$deps"; then
    echo "image-rootfs: $f: $deps" >&2
    exit 1
  fi
  for lib in $(sed -n -e 's/.*=> \(\/[^ ]*\) (0x.*/\1/p' -e 's/^[[:space:]]*\(\/[^ ]*\) (0x.*/\1/p' <<<"$deps"); do
    copy_lib "$lib"
  done
done

mkdir -p "$out/etc/ssl/certs" "$out/usr/lib/ssl" "$out/usr/share"
cp -L /etc/ssl/certs/ca-certificates.crt "$out/etc/ssl/certs/"
ln -s /etc/ssl/certs/ca-certificates.crt "$out/usr/lib/ssl/cert.pem"
ln -s /etc/ssl/certs "$out/usr/lib/ssl/certs"
cp -a /usr/share/zoneinfo "$out/usr/share/"
ln -s /usr/share/zoneinfo/Etc/UTC "$out/etc/localtime"

echo "orvex:x:999:999:orvex-api server:/nonexistent:/nonexistent" >"$out/etc/passwd"
echo "orvex:x:999:" >"$out/etc/group"
mkdir -p "$out/proc" "$out/dev" "$out/sys"
