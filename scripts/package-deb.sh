#!/usr/bin/env bash
# package-deb.sh [BUILD_DIR]: builds the Debian package of the server (and orvex-admin) in BUILD_DIR (default
# build-deb, a Release build laid out for /usr) and prints the path of the .deb.
# Needs the deb install profile: scripts/install.sh deb
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-deb}
# Debian's hardening flags (stack protector, fortified calls, read-only relocations bound at
# start); no debug information, the package is stripped.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS | sed -e 's/^-g //' -e 's/ -g / /')"
# Only the programs are built (the server and what is installed beside it): the package needs
# nothing else.
ORVEX_BUILD_TARGET=orvex-programs scripts/build.sh Release "$dir" -DORVEX_INSTALL_LAYOUT=deb -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "-DCMAKE_CXX_FLAGS=$cxxflags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" >/dev/null
rm -f "$dir"/packages/*.deb
(cd "$dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$dir/cpack.log" >&2; exit 1; }
ls "$PWD/$dir"/packages/*.deb
