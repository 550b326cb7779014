#!/usr/bin/env bash
# The helper's polkit action as polkit itself reads it: a polkitd of the test's own, on a
# private system bus, in a mount namespace where the action's file sits among the
# machine's own. Skips (77) without root or without polkit's programs.
#   policy_test.sh POLICY_FILE HELPER_PATH
set -euo pipefail
policy=$1
helper=$2
polkitd=/usr/lib/polkit-1/polkitd
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for a mount namespace"; exit 77; }
for p in "$polkitd" /usr/bin/pkaction /usr/bin/dbus-daemon /usr/bin/unshare; do
  [ -x "$p" ] || { echo "skipped: $p is not installed (Debian: polkitd)"; exit 77; }
done
[ -d /usr/share/polkit-1/actions ] || { echo "skipped: no polkit actions folder"; exit 77; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
chmod 755 "$dir"  # polkitd drops to its own user and must reach the bus
mkdir "$dir/actions"
cp "$policy" "$dir/actions/"
cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF

# Mounts stay in the namespace; the bus and polkitd end with it.
out=$(unshare --mount --propagation private --fork --kill-child bash -c '
  set -u
  dir=$1 polkitd=$2
  mount -t overlay qy-policy -o "lowerdir=$dir/actions:/usr/share/polkit-1/actions" /usr/share/polkit-1/actions || exit 3
  dbus-daemon --config-file="$dir/bus.conf" --nofork & bus=$!
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus"
  for _ in $(seq 50); do [ -S "$dir/bus" ] && break; sleep 0.1; done
  "$polkitd" --no-debug >"$dir/polkitd.log" 2>&1 & pk=$!
  rc=1
  for _ in $(seq 50); do
    if pkaction --action-id example.quillory.tunnel --verbose 2>"$dir/pkaction.err"; then rc=0; break; fi
    sleep 0.1
  done
  kill "$pk" "$bus" 2>/dev/null
  wait 2>/dev/null
  [ $rc -eq 0 ] || { cat "$dir/pkaction.err" "$dir/polkitd.log" >&2; exit 1; }
' sh "$dir" "$polkitd")
echo "$out"

fail=0
expect() {
  if ! grep -qxF -- "$1" <<<"$out"; then echo "missing: $1"; fail=1; fi
}
expect "  message:           Quillory needs your password to start or stop the tunnel."
# The user at the desk without a password; everyone else with the administrator's.
expect "  implicit active:   yes"
expect "  implicit inactive: auth_admin"
expect "  implicit any:      auth_admin"
expect "  annotation:        org.freedesktop.policykit.exec.path -> $helper"
exit $fail
