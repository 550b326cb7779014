#!/usr/bin/env bash
# The package built here, installed on Debian 13 ("trixie"): a minimal root made with
# debootstrap from Debian's archive, where apt installs the package (its Depends must
# resolve there), `quillory status` answers for a normal user and the window paints under
# Xvfb. The root is entered through a private mount namespace (enter_root.sh), since a
# chroot forbids the user namespaces WebKit's sandbox makes. The bare root, apt's lists and
# the packages it downloaded are kept between runs in $QY_TEST_CACHE
# (/var/cache/quillory-tests); each run starts from the bare root again.
#   trixie_test.sh XPROBE OUT_DIR
set -euo pipefail
xprobe=$1 out=$2
here=$(cd "$(dirname "$0")/../.." && pwd)
mirror=http://deb.debian.org

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: making and entering a Debian root needs root"
  exit 77
fi

cache=${QY_TEST_CACHE:-/var/cache/quillory-tests}
mkdir -p "$cache/trixie-apt/lists/partial" "$cache/trixie-apt/archives/partial"
# One run at a time uses the cache, from any checkout.
exec 9>"$cache/trixie.lock"
flock 9

work=$(mktemp -d /var/tmp/quillory-trixie.XXXXXX)
root=$work/root
pids=()
cleanup() {
  local status=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # Whatever was mounted inside went with the namespace: only the tree itself is left.
  rm -rf --one-file-system "$work"
  exit "$status"
}
trap cleanup EXIT
. "$(dirname "$0")/window.sh"
binds=(--bind "$cache/trixie-apt/lists" /var/lib/apt/lists --bind "$cache/trixie-apt/archives" /var/cache/apt/archives)
inside() { bash "$(dirname "$0")/enter_root.sh" "$root" "${binds[@]}" -- "$@"; }

t0=$(date +%s%N)
bash "$here/tools/package.sh" >"$work/build.log" 2>&1 || { tail -30 "$work/build.log" >&2; fail "the package did not build"; }
deb=$(tail -n1 "$work/build.log")
echo "built $deb in $(ms "$t0") ms"

# The bare root, made again once a month so that it stays near the archive.
tarball=$cache/trixie-root.tar.zst
mkdir "$root"
t0=$(date +%s%N)
if [ -n "$(find "$tarball" -mtime -30 2>/dev/null)" ]; then
  zstd -dcq "$tarball" | tar -C "$root" --numeric-owner -xpf - || fail "the kept root did not unpack"
  echo "the kept Debian 13 root unpacked in $(ms "$t0") ms"
else
  debootstrap --variant=minbase trixie "$root" "$mirror/debian" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log" >&2; fail "debootstrap could not make a Debian 13 root"; }
  cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror/debian trixie main
deb $mirror/debian trixie-updates main
deb $mirror/debian-security trixie-security main
EOF
  rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*
  tar -C "$root" --numeric-owner -cf - . | zstd -q -T0 -3 -o "$tarball.new" -f
  mv "$tarball.new" "$tarball"
  echo "a Debian 13 root made with debootstrap and kept in $(ms "$t0") ms"
fi

# Installed as a user does: apt resolves the Depends against trixie's own packages.
cp "$deb" "$root/var/tmp/"
# The root is thrown away after the run: dpkg need not sync each file it unpacks.
echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/unsafe-io"
t0=$(date +%s%N)
inside sh -c "apt-get update -qq && apt-get install -y -qq --no-install-recommends /var/tmp/$(basename "$deb") &&
  apt-get autoclean -qq" >"$work/apt.log" 2>&1 || { tail -30 "$work/apt.log" >&2; fail "apt could not install the package on Debian 13"; }
echo "installed on Debian $(cat "$root/etc/debian_version") in $(ms "$t0") ms, with" \
  "$(inside dpkg-query -W -f='${Package} ${Version}, ' libgtk-4-1 libwebkitgtk-6.0-4)and $(grep -c '^Setting up' "$work/apt.log") packages set up"

# Nothing prebuilt: every library the program loads is a file of one of trixie's packages.
cat >"$root/var/tmp/libs.sh" <<'EOF'
ldd /usr/bin/quillory >/var/tmp/ldd || exit 1
! grep 'not found' /var/tmp/ldd || exit 1
awk '$2 == "=>" && $3 ~ /^\// { print $3 }' /var/tmp/ldd | while read -r lib; do
  dpkg -S "$(readlink -f "$lib")" >/dev/null 2>&1 || dpkg -S "$lib" >/dev/null 2>&1 || { echo "$lib"; exit 1; }
done
EOF
inside sh /var/tmp/libs.sh >"$work/libs.out" 2>&1 || fail "a library not from Debian 13's packages: $(cat "$work/libs.out")"
echo "every one of its $(grep -c '=>' "$root/var/tmp/ldd") libraries comes from Debian 13's packages"

# A normal user, with the runtime folder a login session gives.
inside sh -c 'useradd -m -s /bin/bash quill && chmod 700 /home/quill' || fail "no user made"
uid=$(awk -F: '$1 == "quill" { print $3 }' "$root/etc/passwd")
# as_user DISPLAY COMMAND...: DISPLAY empty for none.
as_user() {
  inside sh -c 'uid=$1 display=$2; shift 2; install -d -m 700 -o quill -g quill "/run/user/$uid" &&
    exec setpriv --reuid=quill --regid=quill --init-groups env -i HOME=/home/quill USER=quill \
      LOGNAME=quill PATH=/usr/bin:/bin XDG_RUNTIME_DIR="/run/user/$uid" ${display:+DISPLAY=$display} "$@"' \
    as-user "$uid" "$@" </dev/null
}

t0=$(date +%s%N)
status=0
as_user "" timeout 60 quillory status >"$work/status.out" 2>"$work/status.err" || status=$?
sed 's/^/  status: /' "$work/status.out" "$work/status.err"
[ "$status" = 0 ] || fail "quillory status ended with $status"
grep -qx 'Tunnel off.' "$work/status.out" || fail "quillory status did not tell the tunnel's state"
echo "quillory status answered the user in $(ms "$t0") ms"

start_display
binds+=(--bind /tmp/.X11-unix /tmp/.X11-unix)
t0=$(date +%s%N)
as_user "$DISPLAY" quillory >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
pids+=($app_pid)
await_page "$out/trixie-window.png"
echo "the window painted in $(ms "$t0") ms: screenshot $out/trixie-window.png"
# WebKit's web process runs in its bubblewrap sandbox, which a chroot would have refused.
pstree -p "$app_pid" >"$work/tree"
grep -q 'bwrap(' "$work/tree" || { cat "$work/tree" >&2; fail "the web view runs without WebKit's sandbox"; }
win=$(xdotool search --onlyvisible --name '^Quillory$' 2>/dev/null)
[ "$(echo "$win" | grep -c .)" = 1 ] || fail "not one window: $win"
class=$(xprop -id "$win" WM_CLASS)
[ "$class" = 'WM_CLASS(STRING) = "quillory", "quillory"' ] || fail "wrong class: $class"
close_window "$app_pid"

# With a screen reader's pieces (the accessibility bus and pyatspi, as a desktop with Orca
# has them) and a session bus: what it finds of the window and hears of the bead. The run
# above, without any bus, is what a bare session gets.
t0=$(date +%s%N)
inside sh -c "apt-get install -y -qq --no-install-recommends at-spi2-core dbus python3-pyatspi gir1.2-atspi-2.0 &&
  apt-get autoclean -qq" >"$work/apt-atspi.log" 2>&1 || { tail -30 "$work/apt-atspi.log" >&2; fail "apt could not install AT-SPI"; }
mkdir -p "$root/var/tmp/atspi"
cp "$here/tests/desktop/atspi_test.sh" "$here/tests/desktop/atspi.py" "$here/tests/package/atspi_root.sh" "$root/var/tmp/atspi/"
inside unshare --net bash /var/tmp/atspi/atspi_root.sh quill "$DISPLAY" /var/tmp/atspi/atspi_test.sh >"$work/atspi.out" 2>&1 ||
  { cat "$work/atspi.out" >&2; fail "what a screen reader finds"; }
sed 's/^/  screen reader: /' "$work/atspi.out"
echo "AT-SPI checked in $(ms "$t0") ms"
echo "ok"
