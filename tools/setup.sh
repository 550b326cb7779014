#!/usr/bin/env bash
# Installs everything the build, the app and the tests need. Safe to run again.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

apt_packages=(
  build-essential cmake pkg-config git clang libclang-rt-14-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libpcre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev valgrind
  libgtk-4-dev libwebkitgtk-6.0-4 libwebkitgtk-6.0-dev fonts-ebgaramond-extra
  wireguard-tools wireguard-go iproute2 nftables openssl ca-certificates
  xvfb xdotool imagemagick x11-apps faketime tzdata procps psmisc xdg-utils
  weston dbus polkitd
  openbox fonttools
  ccache patchelf python3 dpkg-dev file desktop-file-utils appstream lintian help2man x11-utils
  chromium
)
# Node.js comes with the machine (with its own npm); Debian's is the fallback.
command -v npm >/dev/null 2>&1 || apt_packages+=(nodejs npm)

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cd "$here"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
