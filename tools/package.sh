#!/usr/bin/env bash
# Builds Quillory's Debian package: a release build installed under /usr, packed by CPack.
#   tools/package.sh [--build-dir DIR] [--install] [-DNAME=VALUE ...]
# The package is built with the default settings; -D options go to CMake as they are, for
# example -DQY_API_BASE=https://127.0.0.1:47443 -DQY_CA_BUNDLE=/path/ca.pem to point it at
# the reference service. --install then installs it with apt, which brings its dependencies.
# Prints the package's path last.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

build=build-pkg
install=0
settings=()
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) build=$2; shift 2 ;;
    --install) install=1; shift ;;
    -D*) settings+=("$1"); shift ;;
    *) echo "usage: tools/package.sh [--build-dir DIR] [--install] [-DNAME=VALUE ...]" >&2; exit 2 ;;
  esac
done

bash tools/setup.sh

# Debian's hardening flags, without -g (the package's files are stripped anyway) and
# without the map of this folder's path, which would keep ccache from sharing objects
# between checkouts in other folders.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() { dpkg-buildflags --get "$1" | sed -E 's/(^| )-g( |$)/ /g; s/ ?-f[a-z]+-prefix-map=[^ ]*//g'; }
build_flags=(
  -DCMAKE_C_FLAGS="$(flags CFLAGS) $(flags CPPFLAGS)"
  -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)"
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)"
  -DCMAKE_SHARED_LINKER_FLAGS="$(flags LDFLAGS)"
)
. tools/ccache.sh "$here"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DQY_BUILD_TESTS=OFF "${build_flags[@]}" "${launcher[@]}" "${settings[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/quillory_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(cd "$build" && ls "$PWD"/quillory_*.deb)

if [ "$install" = 1 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  # --reinstall: a package rebuilt under the same version replaces the installed one.
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --reinstall "$deb"
fi
echo "$deb"
