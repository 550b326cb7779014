#!/usr/bin/env bash
# Inside the Debian root, as root, in a network namespace of its own (unshare --net): runs
# the screen-reader check as USER, and brings a stand-in tunnel up (a tun interface named
# quillory with a 10.66 address) when the check asks for it.
#   atspi_root.sh USER DISPLAY CHECK_SCRIPT
set -euo pipefail
user=$1 display=$2 check=$3
ip link set lo up
ask=/tmp/atspi-tunnel
(
  while [ ! -e "$ask" ]; do sleep 0.1; done
  ip tuntap add dev quillory mode tun
  ip addr add 10.66.4.2/32 dev quillory
  ip link set quillory up
) &
uid=$(id -u "$user")
install -d -m 700 -o "$user" -g "$user" "/run/user/$uid"
install -d -m 1777 "$(dirname "$ask")"
setpriv --reuid="$user" --regid="$user" --init-groups env -i HOME="/home/$user" USER="$user" \
  LOGNAME="$user" PATH=/usr/bin:/bin XDG_RUNTIME_DIR="/run/user/$uid" DISPLAY="$display" \
  QY_ATSPI_TUNNEL="$ask" timeout 120 bash "$check" /usr/bin/quillory </dev/null
