#!/usr/bin/env bash
# Builds the Debian package, installs it with apt (its dependencies come from Debian),
# runs /usr/bin/quillory under Xvfb with a fresh HOME, checks what the desktop sees, then
# purges it and every package its installation brought, leaving the machine as it was.
#   package_test.sh XPROBE OUT_DIR
set -euo pipefail
xprobe=$1 out=$2
here=$(cd "$(dirname "$0")/../.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing a package needs root"
  exit 77
fi
if dpkg-query -W -f='${db:Status-Abbrev}' quillory 2>/dev/null | grep -q '^i'; then
  echo "SKIP: quillory is installed on this machine already; the test would remove it"
  exit 77
fi

work=$(mktemp -d)
home=$work/home
mkdir -p "$home"
pids=()
installed() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}:${Architecture}\n' | awk '$1 ~ /^.i/ { print $2 }' | sort; }
installed >"$work/before"
export DEBIAN_FRONTEND=noninteractive

cleanup() {
  local status=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if dpkg-query -W quillory >/dev/null 2>&1; then apt-get purge -y -qq quillory >/dev/null 2>&1 || true; fi
  installed | comm -13 "$work/before" - >"$work/added"
  if [ -s "$work/added" ]; then
    # shellcheck disable=SC2046
    apt-get purge -y -qq $(cat "$work/added") >/dev/null 2>&1 || status=1
  fi
  if ! installed | cmp -s "$work/before" -; then
    echo "FAIL: the machine's packages differ from before the test:" >&2
    installed | diff "$work/before" - >&2 || true
    status=1
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
. "$(dirname "$0")/window.sh"

# Built with the default settings, as the package ships; no service is needed for what
# is checked here.
t0=$(date +%s%N)
bash "$here/tools/package.sh" >"$work/build.log" 2>&1 || { tail -30 "$work/build.log" >&2; fail "the package did not build"; }
deb=$(tail -n1 "$work/build.log")
echo "built $deb ($(stat -c %s "$deb") bytes) in $(ms "$t0") ms"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
echo "its files:"
dpkg-deb -c "$deb" | awk '{ print "  " $1, $6 }'
# What the program runs, and the libraries it links (GTK 4 and WebKitGTK among them).
for need in wireguard-tools 'openresolv | systemd-resolved' iproute2 pkexec xdg-utils libgtk-4-1 libwebkitgtk-6.0-4; do
  [[ ", $depends," == *", $need"[\ ,]* ]] || fail "Depends lacks $need"
done
[ "$(dpkg-deb -f "$deb" Recommends)" = network-manager ] || fail "Recommends is not network-manager"

# Lintian, when it is there: errors fail, warnings are shown.
if command -v lintian >/dev/null 2>&1; then
  lintian "$deb" >"$work/lintian" 2>&1 || true
  grep -v '^running with root' "$work/lintian" | sed 's/^/lintian: /'
  ! grep -q '^E: ' "$work/lintian" || fail "lintian found errors"
fi

# Recommends (network-manager) would start a network service on this machine: left out.
t0=$(date +%s%N)
(cd "$(dirname "$deb")" && apt-get install -y -qq --no-install-recommends "./$(basename "$deb")") >"$work/apt.log" 2>&1 ||
  { apt-get update -qq >/dev/null 2>&1 && (cd "$(dirname "$deb")" && apt-get install -y -qq --no-install-recommends "./$(basename "$deb")") >"$work/apt.log" 2>&1; } ||
  { tail -20 "$work/apt.log" >&2; fail "apt could not install the package"; }
installed | comm -13 "$work/before" - >"$work/added"
echo "installed in $(ms "$t0") ms, with $(($(wc -l <"$work/added") - 1)) packages it needed: $(grep -v '^quillory:' "$work/added" | tr '\n' ' ')"
dpkg -L quillory >"$work/files"

desktop-file-validate /usr/share/applications/quillory.desktop || fail "desktop-file-validate refused the entry"
appstreamcli validate --no-net /usr/share/metainfo/*.metainfo.xml >"$work/appstream" 2>&1 ||
  { cat "$work/appstream" >&2; fail "appstreamcli refused the metadata"; }
for size in 48 128 256 512; do
  icon=/usr/share/icons/hicolor/${size}x${size}/apps/quillory.png
  [ "$(identify -format '%wx%h' "$icon")" = "${size}x${size}" ] || fail "no ${size} px icon at $icon"
done
# Nothing prebuilt: no library of the package's own, no runpath, and every library the
# program loads is a file of one of Debian's packages.
! grep -qi 'webview\|\.so' "$work/files" || fail "the package holds a library: $(grep -i 'webview\|\.so' "$work/files" | head -3)"
! readelf -d /usr/bin/quillory | grep -q 'RPATH\|RUNPATH' || fail "the program has a runpath"
readelf -d /usr/bin/quillory | grep NEEDED
ldd /usr/bin/quillory >"$work/ldd"
! grep -q 'not found' "$work/ldd" || fail "libraries not found: $(grep 'not found' "$work/ldd")"
for lib in $(awk '$2 == "=>" && $3 ~ /^\// { print $3 }' "$work/ldd"); do
  dpkg -S "$(realpath "$lib")" >/dev/null 2>&1 || dpkg -S "$lib" >/dev/null 2>&1 ||
    fail "$lib is not a file of any installed package"
done
echo "every library from Debian's packages: $(grep -c '=>' "$work/ldd") of them; Depends: $(dpkg-deb -f "$deb" Depends)"
bash "$(dirname "$0")/../app/library_search.sh" /usr/bin/quillory ||
  fail "the installed program looks for libraries in the current folder"

# The window, from /usr/bin, with a fresh HOME and no XDG_DATA_HOME.
start_display
# A session's runtime folder of its own, so the two starts find each other and no other
# Quillory running on this machine.
runtime=$work/run
mkdir -m 700 "$runtime"
start() {
  (cd "$home" && exec env -u XDG_DATA_HOME -u WAYLAND_DISPLAY HOME="$home" XDG_RUNTIME_DIR="$runtime" \
    "$@" /usr/bin/quillory)
}

start >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
pids+=($app_pid)
await_page "$out/package-window.png"
echo "the window painted: screenshot $out/package-window.png"

windows() { xdotool search --onlyvisible --name '^Quillory$' 2>/dev/null | sort; }
win=$(windows)
[ "$(echo "$win" | grep -c .)" = 1 ] || fail "not one window: $win"
class=$(xprop -id "$win" WM_CLASS)
[ "$class" = 'WM_CLASS(STRING) = "quillory", "quillory"' ] || fail "wrong class: $class"
echo "$class"

# A second start finds the first, asks it forward and ends at once with 0.
t0=$(date +%s%N)
status=0
start timeout 10 >"$work/second.out" 2>"$work/second.err" || status=$?
took=$(ms "$t0")
[ "$status" = 0 ] || fail "the second start ended with $status ($(cat "$work/second.err"))"
# The figure is printed; the bound only catches a second start that opens a window and
# waits (loading GTK and WebKit alone takes about a second on a loaded machine).
[ "$took" -lt 8000 ] || fail "the second start took $took ms"
sleep 2
[ "$(windows)" = "$win" ] || fail "not the one window after a second start: $(windows | tr '\n' ' ')"
kill -0 "$app_pid" 2>/dev/null || fail "the first instance ended"
echo "second start: status 0 in $took ms, still one window"

# A change reaches the store in the XDG data folder: "Strict blocking" clicked.
data=$home/.local/share/quillory
read -r wx wy < <(xdotool getwindowgeometry --shell "$win" | awk -F= '/^X=/{x=$2} /^Y=/{y=$2} END{print x, y}')
for _ in 1 2 3 4 5; do
  xdotool mousemove $((wx + 146)) $((wy + 413)) sleep 0.05 click 1
  for _ in $(seq 50); do [ -s "$data/bead" ] && break 2; sleep 0.1; done
done
[ -s "$data/bead" ] || fail "no store at $data/bead after a change (screenshot $out/package-window.png)"
grep -q '^strict' "$data/bead" || fail "the store has no strict blocking: $(cut -f1 "$data/bead")"
[ "$(stat -c %a "$data")" = 700 ] && [ "$(stat -c %a "$data/bead")" = 600 ] ||
  fail "modes $(stat -c %a "$data") and $(stat -c %a "$data/bead"), not 700 and 600"
echo "the store is at ~/.local/share/quillory/bead"

close_window "$app_pid"

# Purged, nothing of it is left; a folder still there belongs to another package.
t0=$(date +%s%N)
apt-get purge -y -qq quillory >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "apt could not purge the package"; }
left=()
while IFS= read -r f; do
  [ -e "$f" ] || [ -L "$f" ] || continue
  { [ -d "$f" ] && [ ! -L "$f" ] && dpkg -S "$f" >/dev/null 2>&1; } || left+=("$f")
done <"$work/files"
[ ${#left[@]} = 0 ] || fail "left after purge: ${left[*]}"
[ -s "$data/bead" ] || fail "the purge took the user's data"
echo "purged in $(ms "$t0") ms, nothing of it left outside the user's data folder"
echo "ok"
