#!/usr/bin/env bash
# Installs everything the build, the app and the tests need. Safe to run again.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

apt_packages=(
  build-essential cmake pkg-config git clang
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libpcre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev valgrind
  libgtk-4-dev libwebkitgtk-6.0-4 libwebkitgtk-6.0-dev fonts-ebgaramond-extra
  wireguard-tools wireguard-go iproute2 nftables openssl ca-certificates
  xvfb xdotool imagemagick x11-apps faketime tzdata procps psmisc xdg-utils
  weston dbus polkitd pkexec at-spi2-core python3-pyatspi gir1.2-atspi-2.0
  openbox fonttools
  ccache python3 dpkg-dev file desktop-file-utils appstream lintian help2man x11-utils
  chromium debootstrap zstd
)
# Node.js comes with the machine (with its own npm); Debian's is the fallback.
command -v npm >/dev/null 2>&1 || apt_packages+=(nodejs npm)

sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
export DEBIAN_FRONTEND=noninteractive
updated=0
update() {
  [ "$updated" = 1 ] || $sudo_cmd apt-get update -qq
  updated=1
}
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${apt_packages[@]}"; do
  installed "$p" || missing+=("$p")
done

# The clang runtime (libFuzzer and the sanitizers' libraries) is versioned with clang: the
# one of the clang that Debian's `clang` brings, 14 on Debian 12 and 19 on Debian 13.
clang_dep() { tr ',' '\n' | sed -nE 's/^ *(Depends: )?clang-([0-9]+)( .*)?$/\2/p'; }
if installed clang; then
  major=$(dpkg-query -W -f='${Depends}' clang | clang_dep)
else
  update
  major=$(apt-cache depends clang | clang_dep)
fi
major=${major%%$'\n'*}
[ -n "$major" ] || { echo "setup: cannot tell which clang Debian's clang package brings" >&2; exit 1; }
installed "libclang-rt-$major-dev" || missing+=("libclang-rt-$major-dev")

if [ ${#missing[@]} -gt 0 ]; then
  update
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cd "$here"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
