#!/usr/bin/env bash
# Runs COMMAND as USER in a made-up logind session that the machine's own polkitd and
# set-uid pkexec take for an active local one (or, with --inactive, an inactive one), with
# no logind running. All of it happens in a private mount namespace with a private system
# bus, so the host keeps its files; the one host-wide thing, a cgroup, is removed at the end.
#   polkit_bed.sh POLICY_FILE USER [--inactive] [--helper FILE] -- COMMAND ARGS...
# --helper FILE shows FILE at the action's exec.path, inside the namespace only.
# Exits with COMMAND's status; 77 with "skipped: ..." where it cannot run; 99 when the bed
# itself breaks.
set -euo pipefail

usage() {
  echo "usage: $0 POLICY_FILE USER [--inactive] [--helper FILE] -- COMMAND ARGS..." >&2
  exit 2
}
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "polkit_bed: $*" >&2; exit 99; }

[ $# -ge 2 ] || usage
policy=$1 user=$2
shift 2
active=1 helper=
while [ $# -gt 0 ]; do
  case $1 in
    --inactive) active=0; shift ;;
    --helper) [ $# -ge 2 ] || usage; helper=$2; shift 2 ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
[ $# -ge 1 ] || usage

polkitd=/usr/lib/polkit-1/polkitd
[ "$(id -u)" -eq 0 ] || skip "needs root for a mount namespace and a cgroup"
for p in "$polkitd" /usr/bin/pkcheck /usr/bin/pkaction /usr/bin/dbus-daemon /usr/bin/unshare \
         /usr/bin/setpriv /usr/bin/setsid; do
  [ -x "$p" ] || skip "$p is not installed"
done
[ -u /usr/bin/pkexec ] || skip "/usr/bin/pkexec is not installed set-uid (Debian: pkexec)"
[ -d /usr/share/polkit-1/actions ] || skip "no polkit actions folder"
[ -r "$policy" ] || fail "cannot read $policy"
[ -z "$helper" ] || [ -f "$helper" ] || fail "no helper file $helper"

action=$(sed -n 's/.*<action id="\([^"]*\)".*/\1/p' "$policy" | head -n1)
[ -n "$action" ] || fail "no <action id=...> in $policy"
exec_path=
if [ -n "$helper" ]; then
  exec_path=$(sed -n 's|.*key="org.freedesktop.policykit.exec.path">\([^<]*\)<.*|\1|p' "$policy" | head -n1)
  case $exec_path in /?*) ;; *) fail "no absolute exec.path annotation in $policy" ;; esac
fi

IFS=: read -r _ _ uid gid _ home _ < <(getent passwd "$user") || fail "no user $user"
[ "$uid" -ne 0 ] || fail "USER must be a normal user: polkit asks root for no session"

unshare --mount --propagation private true 2>/dev/null || skip "cannot make a mount namespace here"

# The hierarchy libsystemd reads for the systemd controller, found as libsystemd finds it.
fstype() { stat -f -c %T "$1" 2>/dev/null || true; }
case $(fstype /sys/fs/cgroup) in
  cgroup2fs) cgmnt=/sys/fs/cgroup cgkey= ;;
  tmpfs)
    if [ "$(fstype /sys/fs/cgroup/unified)" = cgroup2fs ]; then
      cgmnt=/sys/fs/cgroup/unified cgkey=
    else
      case $(fstype /sys/fs/cgroup/systemd) in
        cgroup2fs) cgmnt=/sys/fs/cgroup/systemd cgkey= ;;
        cgroupfs) cgmnt=/sys/fs/cgroup/systemd cgkey=name=systemd ;;
        *) skip "no cgroup hierarchy for systemd under /sys/fs/cgroup" ;;
      esac
    fi ;;
  *) skip "/sys/fs/cgroup is neither cgroup2 nor the tmpfs of a v1 or hybrid layout" ;;
esac
# libsystemd takes paths relative to PID 1's cgroup, less its own unit.
root=$(awk -F: -v k="$cgkey" '$2 == k { sub(/^[^:]*:[^:]*:/, ""); print; exit }' /proc/1/cgroup)
case $root in */init.scope) root=${root%/init.scope} ;; */system.slice) root=${root%/system.slice} ;;
  */system) root=${root%/system} ;; esac
root=${root%/}

sid=qy$$
dir=$(mktemp -d)
chmod 755 "$dir"
cgdirs=()
ns=

kill_cgroup() {
  local pids pid _
  for _ in $(seq 50); do
    pids=$(cat "$1/cgroup.procs" 2>/dev/null) || return 0
    [ -n "$pids" ] || return 0
    for pid in $pids; do kill -KILL "$pid" 2>/dev/null; done
    sleep 0.1
  done
}
running() { local s; s=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) && [ "$s" != Z ]; }
cleanup() {
  set +e  # Cleans up whatever fails on the way.
  local i pid exe
  # Stopped by a signal: unshare does not pass it on, so tell the namespace's shell, which
  # ends the daemons and reaps them. If that shell is stuck, it is killed outright...
  if [ -n "$ns" ]; then
    # shellcheck disable=SC2046 # a list of pids
    kill -TERM $(cat "/proc/$ns/task/$ns/children" 2>/dev/null || pgrep -P "$ns") 2>/dev/null
    for _ in $(seq 50); do running "$ns" || break; sleep 0.1; done
    kill -KILL "$ns" 2>/dev/null
    wait "$ns" 2>/dev/null
  fi
  # ...and then the daemons are ended from here.
  if [ -f "$dir/pids" ]; then
    while read -r pid exe; do
      [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$exe" ] && kill "$pid" 2>/dev/null
    done < "$dir/pids"
  fi
  for ((i = ${#cgdirs[@]} - 1; i >= 0; i--)); do
    kill_cgroup "${cgdirs[i]}"
    for _ in $(seq 50); do rmdir "${cgdirs[i]}" 2>/dev/null && break; sleep 0.1; done
    [ ! -d "${cgdirs[i]}" ] || echo "polkit_bed: could not remove cgroup ${cgdirs[i]}" >&2
  done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# logind's layout under a slice of this run's own, which libsystemd skips as it skips every
# slice: the machine's own user.slice stays untouched, and runs side by side do not share.
cg=$cgmnt$root
for part in "qybed$$.slice" user.slice "user-$uid.slice" "session-$sid.scope"; do
  cg=$cg/$part
  mkdir "$cg" 2>/dev/null || skip "cannot create cgroup $cg (read-only or not delegated here)"
  cgdirs+=("$cg")
done
bash -c 'echo $$ > "$1/cgroup.procs"' _ "$cg" 2>/dev/null || skip "cannot move a process into cgroup $cg"

cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
mkdir "$dir/actions" "$dir/rules"
cp "$policy" "$dir/actions/"
# Only logs polkitd's own view of the subject; decides nothing.
cat > "$dir/rules/00-polkit-bed.rules" <<RULES
polkit.addRule(function(action, subject) {
    if (action.id == "$action") polkit.log("polkit_bed subject: " + subject);
});
RULES
chmod -R a+rX "$dir"

in_namespace() {
  set -euo pipefail
  local dir=$1 cg=$2 uid=$3 gid=$4 user=$5 home=$6 sid=$7 active=$8 action=$9
  local helper=${10} exec_path=${11} polkitd=${12}
  shift 12
  local n=0

  # Makes the missing PATHs exist in the namespace only: a read-only overlay on the nearest
  # existing folder adds them, one for all under the same folder, as overlays stack only
  # twice. Over /run that hides /run's own submounts, but only in here.
  make_paths() {  # dir|file PATH...
    local kind=$1 path base rel
    local -A stubs=()
    shift
    for path; do
      [ -e "$path" ] && continue
      base=$(dirname "$path")
      while [ ! -d "$base" ]; do base=$(dirname "$base"); done
      [ "$base" != / ] || { echo "skipped: cannot add $path without covering /"; exit 77; }
      [ -n "${stubs[$base]:-}" ] || { n=$((n + 1)); stubs[$base]=$dir/stub$n; }
      rel=${stubs[$base]}/${path#"$base"/}
      mkdir -p "$(dirname "$rel")"
      if [ "$kind" = dir ]; then mkdir -p "$rel"; else : > "$rel"; fi
    done
    for base in "${!stubs[@]}"; do
      mount -t overlay qy-stub -o "lowerdir=${stubs[$base]}:$base" "$base" ||
        { echo "skipped: cannot mount an overlay on $base"; exit 77; }
    done
  }
  over() { mount "$@" || { echo "skipped: cannot mount ${*: -1}"; exit 77; }; }

  # pkexec is set-uid and so ignores DBUS_SYSTEM_BUS_ADDRESS: the bus has to be at the
  # default address.
  make_paths dir /run/dbus /run/systemd
  over -t tmpfs -o mode=755 qy-dbus /run/dbus
  over -t tmpfs -o mode=755 qy-systemd /run/systemd
  over -t overlay qy-actions -o "lowerdir=$dir/actions:/usr/share/polkit-1/actions" \
    /usr/share/polkit-1/actions
  make_paths dir /usr/share/polkit-1/rules.d
  over -t overlay qy-rules -o "lowerdir=$dir/rules:/usr/share/polkit-1/rules.d" \
    /usr/share/polkit-1/rules.d
  if [ -n "$helper" ]; then
    make_paths file "$exec_path"
    over --bind "$helper" "$exec_path"
  fi

  # What polkitd asks of libsystemd: the session from the process's cgroup; local if the
  # session has a SEAT; active if the session's user is in STATE=active (the session's own
  # ACTIVE counts only when it names no UID). The rest is what logind writes besides.
  # The monitor watches these four folders and fails without any of them.
  mkdir /run/systemd/seats /run/systemd/sessions /run/systemd/users /run/systemd/machines
  local state=online active_sessions=
  [ "$active" = 1 ] && state=active active_sessions=$sid
  cat > "/run/systemd/sessions/$sid" <<EOF
UID=$uid
USER=$user
ACTIVE=$active
IS_DISPLAY=1
STATE=$state
REMOTE=0
TYPE=x11
ORIGINAL_TYPE=x11
CLASS=user
SCOPE=session-$sid.scope
SEAT=seat0
DISPLAY=:0
VTNR=7
EOF
  cat > "/run/systemd/users/$uid" <<EOF
NAME=$user
STATE=$state
STOPPING=no
SLICE=user-$uid.slice
SESSIONS=$sid
SEATS=seat0
ACTIVE_SESSIONS=$active_sessions
ONLINE_SESSIONS=$sid
ONLINE_SEATS=seat0
EOF
  cat > /run/systemd/seats/seat0 <<EOF
IS_SEAT0=1
CAN_MULTI_SESSION=1
CAN_TTY=1
CAN_GRAPHICAL=1
ACTIVE=$active_sessions
SESSIONS=$sid
UIDS=$uid
EOF
  chmod 644 /run/systemd/*/*

  # Not local: the exit trap outlives the function. The command has a session of its own,
  # so a Ctrl-C reaches this shell and not it: it is ended here, with whatever it left.
  bus='' pk=''
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'set +e; kill_cgroup "$cg"; kill $pk $bus 2>/dev/null; wait' EXIT
  dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile 2>"$dir/bus.log" &
  bus=$!
  echo "$bus $(readlink -f "$(command -v dbus-daemon)")" >> "$dir/pids"
  for _ in $(seq 100); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.05; done
  [ -S /run/dbus/system_bus_socket ] || { cat "$dir/bus.log" >&2; echo "polkit_bed: no bus" >&2; exit 99; }
  "$polkitd" >"$dir/polkitd.log" 2>&1 &
  pk=$!
  echo "$pk $(readlink -f "$polkitd")" >> "$dir/pids"
  local up=0
  for _ in $(seq 100); do
    if pkaction --action-id "$action" >/dev/null 2>&1; then up=1; break; fi
    sleep 0.05
  done
  [ "$up" = 1 ] || { cat "$dir/polkitd.log" >&2; echo "polkit_bed: polkitd did not serve $action" >&2; exit 99; }

  # As USER in the session, with no terminal: pkexec can then never wait on a password
  # prompt, it fails instead.
  as_user() {
    echo "$BASHPID" > "$cg/cgroup.procs"
    exec env -i HOME="$home" PATH=/usr/bin:/bin USER="$user" LOGNAME="$user" \
      setsid setpriv --reuid="$uid" --regid="$gid" --init-groups -- "$@"
  }

  local check rc=0 verdict subject=
  check=$(as_user bash -c 'exec pkcheck --action-id "$1" --process $$' _ "$action" 2>&1) || rc=$?
  case $rc in
    0) verdict=authorized ;;
    1) verdict="not authorized" ;;
    2) verdict="needs authentication" ;;
    *) verdict="error $rc: $(echo "$check" | head -n1)" ;;
  esac
  for _ in $(seq 20); do
    subject=$(sed -n 's/.*polkit_bed subject: //p' "$dir/polkitd.log" | tail -n1)
    [ -n "$subject" ] && break
    sleep 0.05
  done
  echo "polkit saw: session $sid ($state, seat0) of $user: ${subject:-no subject logged}; $action: $verdict"

  # Under a shell of the user's, as from a terminal: pkexec asks polkit about its parent.
  rc=0
  as_user bash -c '"$@"; exit $?' polkit_bed "$@" 0<&0 &
  wait $! || rc=$?
  # What polkitd saw of every later check: the command's own pkexec runs.
  sed -n 's/.*polkit_bed subject: /polkit saw later: /p' "$dir/polkitd.log" | tail -n +2
  exit "$rc"
}

# In the background (stdin kept) so that a signal here is handled at once, not after it.
unshare --mount --propagation private --fork --kill-child \
  bash -c "$(declare -f kill_cgroup in_namespace)"'; in_namespace "$@"' polkit_bed \
  "$dir" "$cg" "$uid" "$gid" "$user" "$home" "$sid" "$active" "$action" \
  "$helper" "$exec_path" "$polkitd" "$@" 0<&0 &
ns=$!
rc=0
wait "$ns" || rc=$?
ns=
exit $rc
