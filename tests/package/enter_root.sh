#!/usr/bin/env bash
# Runs a command as root inside another Debian's file tree, as if that system were booted:
#   enter_root.sh ROOT [--bind HOST_PATH PATH_IN_ROOT]... -- COMMAND [ARG...]
# The tree becomes the root of a private mount namespace (pivot_root), with a PID namespace
# of its own, a fresh /proc, the host's /dev and /sys, and empty /tmp and /run. Unlike a
# chroot this lets the programs inside make user namespaces, which WebKit's sandbox needs.
# Every process inside ends with COMMAND, whose exit status this returns; nothing mounted
# here is seen outside.
set -euo pipefail

root=$(realpath "$1")
shift
binds=()
while [ $# -gt 0 ]; do
  case $1 in
    --bind) binds+=("$(realpath "$2")" "$3"); shift 3 ;;
    --) shift; break ;;
    *) echo "usage: enter_root.sh ROOT [--bind HOST_PATH PATH_IN_ROOT]... -- COMMAND [ARG...]" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "enter_root.sh: no command" >&2; exit 2; }
[ -x "$root/bin/sh" ] || { echo "enter_root.sh: $root holds no system" >&2; exit 2; }

# Name lookups inside go where the host's go. The tree's own file may be a link, which
# must not lead out of it.
cp --remove-destination /etc/resolv.conf "$root/etc/resolv.conf"

exec unshare --mount --pid --fork --kill-child --propagation private -- bash -c '
set -euo pipefail
root=$1 nbinds=$2
shift 2
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --bind -o ro /sys "$root/sys"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/tmp"
mount -t tmpfs -o mode=755,nosuid,nodev tmpfs "$root/run"
while [ "$nbinds" -gt 0 ]; do
  mkdir -p "$root/$2"
  mount --bind "$1" "$root/$2"
  shift 2
  nbinds=$((nbinds - 1))
done
cd "$root"
mkdir -p .host
pivot_root . .host
umount -l /.host
rmdir /.host
cd /
exec "$@"
' enter-root "$root" $((${#binds[@]} / 2)) "${binds[@]}" "$@"
